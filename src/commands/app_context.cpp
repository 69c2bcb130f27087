#include "commands/app_context.h"

#include <thread>

#include "base/file_io.h"
#include "state/autostart.h"
#include "state/device_auth.h"
#include "state/paths.h"
#include "state/settings.h"
#include "sync/auto_sync.h"
#include "sync/title.h"

namespace brindlewick {

void remove_stale_save_temporaries() {
  if (auto home = home_dir()) {
    remove_stale_temporaries(auth_file_in(*home));
    remove_stale_temporaries(settings_file_in(*home));
    remove_stale_temporaries(made_tokens_file_in(*home));
  }
  if (auto config = collector_config_path()) remove_stale_temporaries(*config);
  if (auto entry = autostart_file_path()) remove_stale_temporaries(*entry);
}

void start_auto_sync(AppContext& ctx) {
  std::thread([&ctx] {
    AutoSyncSteps steps{
        .settings = load_settings,
        .signed_in = [] { return load_device_auth().has_value(); },
        .refresh_title = [&ctx] { refresh_menu_title(ctx.host, ctx.collector, ctx.clock); },
        .sync = [&ctx] { return ctx.collector.run("sync"); },
    };
    auto_sync_loop(ctx.host, ctx.clock, steps);
  }).detach();
}

}  // namespace brindlewick
