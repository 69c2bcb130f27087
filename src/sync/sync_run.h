#pragma once

#include <string>

#include "state/result.h"
#include "sync/collector.h"

namespace brindlewick {

// One on-demand sync: the collector run with "sync". Blocks; run it on the pool.
// Succeeds with the tool's standard output, fails with the runner's text.
Result<std::string> sync_now(const CollectorRunner& collector);

}  // namespace brindlewick
