#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "host/host.h"
#include "state/settings.h"

namespace brindlewick {

// What one pass of the background loop does, as seams. The app binds them to
// the real settings, credentials, title refresh and collector.
struct AutoSyncSteps {
  std::function<SyncSettings()> settings;
  std::function<bool()> signed_in;
  std::function<void()> refresh_title;
  std::function<Result<std::string>()> sync;
};

// Every minute: when the sync interval has passed since the last due pass (or
// the clock went back), refresh the title and, with auto-sync on and the
// device signed in, run a sync announced by "sync-state" events ("started",
// then "finished" or "error"). Runs until `stop` is requested; the app never
// requests it and lets the thread end with the process.
void auto_sync_loop(Host& host, Clock& clock, const AutoSyncSteps& steps,
                    std::stop_token stop = {});

// Seconds between syncs; saturates instead of wrapping, so a huge interval means
// practically never rather than every minute.
std::uint64_t interval_seconds(std::uint64_t minutes);

}  // namespace brindlewick
