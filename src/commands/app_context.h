#pragma once

#include "account/sign_in.h"
#include "base/clock.h"
#include "commands/task_pool.h"
#include "host/host.h"
#include "sync/collector.h"

namespace brindlewick {

// Everything a command body reaches outside itself, injected so that tests can
// substitute each piece.
struct AppContext {
  Host& host;
  TaskPool& pool;
  Clock& clock;
  CollectorRunner collector{};
  UrlOpener opener = open_in_browser;
  SignInLimits sign_in_limits{};
  SignInCancel sign_in_cancel{};
};

// Removes the temporaries that saves killed half way left beside the files the
// app replaces (credentials, settings, the collector's configuration, the
// autostart entry): they may hold tokens. Creates nothing.
void remove_stale_save_temporaries();

// Starts the background loop on a detached thread bound to the real settings,
// credentials, title refresh and collector. It lives as long as the process.
void start_auto_sync(AppContext& context);

}  // namespace brindlewick
