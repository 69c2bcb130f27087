#include "commands/app_context.h"

#include <thread>

#include "state/device_auth.h"
#include "state/settings.h"
#include "sync/auto_sync.h"
#include "sync/title.h"

namespace brindlewick {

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
