#pragma once

#include "commands/task_pool.h"
#include "shell/host.h"
#include "sync/collector.h"

namespace brindlewick {

// Everything a command body reaches outside itself, injected so that tests can
// substitute each piece.
struct AppContext {
  Host& host;
  TaskPool& pool;
  CollectorRunner collector;
};

}  // namespace brindlewick
