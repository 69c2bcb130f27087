#pragma once

#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "host/host.h"
#include "sync/collector.h"

namespace brindlewick {

// One on-demand sync: the collector run with "sync", then, after a success, the
// tray title refreshed before answering. Blocks; run it on the pool. Succeeds
// with the tool's standard output, fails with the runner's text.
Result<std::string> sync_now(Host& host, const CollectorRunner& collector, Clock& clock);

}  // namespace brindlewick
