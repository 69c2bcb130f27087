#include "sync/auto_sync.h"

#include <limits>

namespace brindlewick {

std::uint64_t interval_seconds(std::uint64_t minutes) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return minutes > kMax / 60 ? kMax : minutes * 60;
}

void auto_sync_loop(Host& host, Clock& clock, const AutoSyncSteps& steps, std::stop_token stop) {
  using namespace std::chrono;
  clock.sleep_for(seconds(5));
  if (stop.stop_requested()) return;
  steps.refresh_title();
  system_clock::time_point last_run{};  // the epoch: the first pass is always due
  while (!stop.stop_requested()) {
    const SyncSettings settings = steps.settings();
    const auto now = clock.now();
    bool due = now < last_run;
    if (!due) {
      const auto elapsed = duration_cast<seconds>(now - last_run).count();
      due = static_cast<std::uint64_t>(elapsed) >= interval_seconds(settings.intervalMinutes);
    }
    if (due) {
      last_run = now;
      steps.refresh_title();
      if (settings.autoSync && steps.signed_in()) {
        host.emit_event("sync-state", "started");
        const bool ok = steps.sync().has_value();
        host.emit_event("sync-state", ok ? "finished" : "error");
      }
    }
    clock.sleep_for(seconds(60));
  }
}

}  // namespace brindlewick
