#include "commands/dispatcher.h"

#include <sys/stat.h>

#include <array>
#include <exception>
#include <functional>

#include "commands/upload_setup.h"
#include "state/alert_settings.h"
#include "state/autostart.h"
#include "state/collector_config.h"
#include "state/device_auth.h"
#include "state/paths.h"
#include "state/settings.h"
#include "sync/sync_run.h"
#include "sync/title.h"

namespace brindlewick {
namespace {

using Body = Result<Json> (*)(AppContext&, const Json&);

Result<Json> done(Status status) {
  if (!status) return error_of(status);
  return Json(nullptr);
}

// A text result travels to the page as a JSON string.
Result<Json> as_string(Result<std::string> text) {
  if (!text) return error_of(text);
  return Json(std::move(*text));
}

// The argument's member, or the error every caller of that command sees.
Result<const Json*> argument(const Json& args, std::string_view command, std::string_view key) {
  const auto it = args.is_object() ? args.find(std::string(key)) : args.end();
  if (it == args.end()) {
    return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                "`: command " + std::string(command) + " missing required key " + std::string(key));
  }
  return &*it;
}

std::string argument_error(std::string_view command, std::string_view key, const std::string& why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + why;
}

// The title follows what the user just did instead of waiting for the next
// interval; it blocks on the network and the collector, so it runs on the pool.
void refresh_title_soon(AppContext& ctx) {
  ctx.pool.submit([&ctx] { refresh_menu_title(ctx.host, ctx.collector, ctx.clock); });
}

Result<Json> quit(AppContext& ctx, const Json&) {
  ctx.host.request_exit(0);
  return Json(nullptr);
}

Result<Json> get_settings(AppContext&, const Json&) { return to_json(load_settings()); }

Result<Json> set_settings(AppContext& ctx, const Json& args) {
  auto arg = argument(args, "set_settings", "settings");
  if (!arg) return error_of(arg);
  auto settings = decode_settings(**arg);
  if (!settings) return fail(argument_error("set_settings", "settings", settings.error()));
  const bool zone_changed = load_settings().timezone != settings->timezone;
  BW_TRY(save_settings(*settings));
  // The title's day is the zone's.
  if (zone_changed) refresh_title_soon(ctx);
  return Json(nullptr);
}

Result<Json> get_alert_settings(AppContext&, const Json&) { return to_json(load_alert_settings()); }

Result<Json> set_alert_settings(AppContext&, const Json& args) {
  auto arg = argument(args, "set_alert_settings", "settings");
  if (!arg) return error_of(arg);
  auto settings = decode_alert_settings(**arg);
  if (!settings) return fail(argument_error("set_alert_settings", "settings", settings.error()));
  return done(save_alert_settings(*settings));
}

Result<Json> last_sync(AppContext&, const Json&) { return last_sync_at(); }

Result<Json> load_auth(AppContext&, const Json&) {
  auto auth = load_device_auth();
  return auth ? to_json(*auth) : Json(nullptr);
}

Result<Json> get_config(AppContext&, const Json&) { return to_json(runtime_config()); }

Result<Json> clear_auth(AppContext& ctx, const Json&) {
  BW_TRY(clear_device_auth());
  refresh_title_soon(ctx);
  return Json(nullptr);
}

Result<Json> get_collector_config_cmd(AppContext&, const Json&) {
  return as_string(get_collector_config());
}

Result<Json> set_collector_config_cmd(AppContext&, const Json& args) {
  auto arg = argument(args, "set_collector_config", "json");
  if (!arg) return error_of(arg);
  auto text = decode_string(**arg);
  if (!text) return fail(argument_error("set_collector_config", "json", text.error()));
  return done(set_collector_config(*text));
}

Result<Json> cancel_sign_in(AppContext& ctx, const Json&) {
  ctx.sign_in_cancel.cancel();
  return Json(nullptr);
}

Result<Json> get_autostart(AppContext&, const Json&) { return autostart_enabled(); }

Result<Json> set_autostart_cmd(AppContext&, const Json& args) {
  auto arg = argument(args, "set_autostart", "enabled");
  if (!arg) return error_of(arg);
  auto enabled = decode_bool(**arg);
  if (!enabled) return fail(argument_error("set_autostart", "enabled", enabled.error()));
  // The entry starts this very executable: the installed one, or a build's.
  auto exe = own_executable();
  if (!exe) return error_of(exe);
  return done(set_autostart(*enabled, *exe));
}

// Blocking commands start on the calling thread, in call order, and hand back
// the job that then runs on the pool, never on the main thread.
using Job = std::function<Result<Json>()>;
using Start = Job (*)(AppContext&, const Json&);

Job sign_in_cmd(AppContext& ctx, const Json&) {
  // Taken now: a cancel that follows this call must end it even while the
  // job still waits for a pool thread.
  return [&ctx, ticket = ctx.sign_in_cancel.take()]() -> Result<Json> {
    const RuntimeConfig config = runtime_config();
    auto auth = sign_in(config.webBase, ctx.opener, ctx.sign_in_limits, ticket);
    if (!auth) return error_of(auth);
    // Signed in, this machine's sources get their upload tokens at once, so
    // that the first sync uploads; how that went rides along.
    Json out = to_json(*auth);
    out["uploads"] = to_json(set_up_uploads(ctx.collector, config, *auth));
    refresh_title_soon(ctx);
    return out;
  };
}

Job revoke_upload_tokens(AppContext& ctx, const Json&) {
  return [&ctx]() -> Result<Json> {
    auto auth = load_device_auth();
    if (!auth) return fail("not signed in");
    auto revoked = revoke_machine_tokens(ctx.collector, runtime_config(), *auth);
    if (!revoked) return error_of(revoked);
    return Json(*revoked);
  };
}

Job sync_now_cmd(AppContext& ctx, const Json&) {
  return [&ctx] { return as_string(sync_now(ctx.host, ctx.collector, ctx.clock)); };
}

Job get_stats(AppContext& ctx, const Json&) {
  return [&ctx] { return as_string(ctx.collector.run("stats")); };
}

struct Command {
  std::string_view name;
  Body body = nullptr;    // runs at once, on the calling thread
  Start start = nullptr;  // or starts a job for the pool
};

constexpr std::array kCommands{
    Command{"quit", quit},
    Command{"get_settings", get_settings},
    Command{"set_settings", set_settings},
    Command{"get_alert_settings", get_alert_settings},
    Command{"set_alert_settings", set_alert_settings},
    Command{"last_sync_at", last_sync},
    Command{"sign_in", nullptr, sign_in_cmd},
    Command{"cancel_sign_in", cancel_sign_in},
    Command{"sync_now", nullptr, sync_now_cmd},
    Command{"get_stats", nullptr, get_stats},
    Command{"revoke_upload_tokens", nullptr, revoke_upload_tokens},
    Command{"load_auth", load_auth},
    Command{"get_config", get_config},
    Command{"clear_auth", clear_auth},
    Command{"get_collector_config", get_collector_config_cmd},
    Command{"set_collector_config", set_collector_config_cmd},
    Command{"get_autostart", get_autostart},
    Command{"set_autostart", set_autostart_cmd},
};

// Every call is answered, even when a body throws (out of memory, a library
// fault): the page would otherwise wait forever.
template <typename F>
Result<Json> run_guarded(F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return fail(std::string("command failed: ") + e.what());
  } catch (...) {
    return fail("command failed");
  }
}

}  // namespace

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

Json last_sync_at() {
  const auto path = sync_state_path();
  if (!path) return nullptr;
  struct stat st;
  if (::stat(path->c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return nullptr;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

bool Dispatcher::dispatch(std::string_view name, const Json& args, Reply reply) {
  const Command* command = nullptr;
  for (const auto& c : kCommands) {
    if (c.name == name) command = &c;
  }
  if (command == nullptr) {
    reply(fail(command_not_found(name)));
    return false;
  }
  if (command->body != nullptr) {
    reply(run_guarded([&] { return command->body(ctx_, args); }));
    return true;
  }
  Job job;
  if (auto started = run_guarded([&]() -> Result<Json> {
        job = command->start(ctx_, args);
        return Json(nullptr);
      });
      !started) {
    reply(std::move(started));
    return true;
  }
  ctx_.pool.submit(
      [job = std::move(job), reply = std::move(reply)]() mutable { reply(run_guarded(job)); });
  return true;
}

}  // namespace brindlewick
