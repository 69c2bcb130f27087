#include "sync/sync_run.h"

namespace brindlewick {

Result<std::string> sync_now(const CollectorRunner& collector) { return collector.run("sync"); }

}  // namespace brindlewick
