#include "commands/dispatcher.h"

#include <sys/stat.h>

#include <array>
#include <exception>

#include "state/collector_config.h"
#include "state/device_auth.h"
#include "state/paths.h"
#include "state/settings.h"
#include "sync/sync_run.h"

namespace brindlewick {
namespace {

using Body = Result<Json> (*)(AppContext&, const Json&);

Result<Json> done(Status status) {
  if (!status) return fail(status.error());
  return Json(nullptr);
}

// A text result travels to the page as a JSON string.
Result<Json> as_string(Result<std::string> text) {
  if (!text) return fail(text.error());
  return Json(std::move(*text));
}

// The argument's member, or the error every caller of that command sees.
Result<const Json*> argument(const Json& args, std::string_view command, std::string_view key) {
  const auto it = args.is_object() ? args.find(std::string(key)) : args.end();
  if (it == args.end()) {
    return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                "`: command " + std::string(command) + " missing required key " +
                std::string(key));
  }
  return &*it;
}

std::string argument_error(std::string_view command, std::string_view key,
                           const std::string& why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + why;
}

Result<Json> quit(AppContext& ctx, const Json&) {
  ctx.host.request_exit(0);
  return Json(nullptr);
}

Result<Json> get_settings(AppContext&, const Json&) { return to_json(load_settings()); }

Result<Json> set_settings(AppContext&, const Json& args) {
  auto arg = argument(args, "set_settings", "settings");
  if (!arg) return fail(arg.error());
  auto settings = decode_settings(**arg);
  if (!settings) return fail(argument_error("set_settings", "settings", settings.error()));
  return done(save_settings(*settings));
}

Result<Json> last_sync(AppContext&, const Json&) { return last_sync_at(); }

Result<Json> load_auth(AppContext&, const Json&) {
  auto auth = load_device_auth();
  return auth ? to_json(*auth) : Json(nullptr);
}

Result<Json> get_config(AppContext&, const Json&) { return to_json(runtime_config()); }

Result<Json> clear_auth(AppContext&, const Json&) { return done(clear_device_auth()); }

Result<Json> get_collector_config_cmd(AppContext&, const Json&) {
  return as_string(get_collector_config());
}

Result<Json> set_collector_config_cmd(AppContext&, const Json& args) {
  auto arg = argument(args, "set_collector_config", "json");
  if (!arg) return fail(arg.error());
  auto text = decode_string(**arg);
  if (!text) return fail(argument_error("set_collector_config", "json", text.error()));
  return done(set_collector_config(*text));
}

// Blocking bodies: they run on the pool and never on the main thread.
Result<Json> sign_in_cmd(AppContext& ctx, const Json&) {
  auto auth = sign_in(runtime_config().webBase, ctx.opener, ctx.sign_in_limits);
  if (!auth) return fail(auth.error());
  return to_json(*auth);
}

Result<Json> sync_now_cmd(AppContext& ctx, const Json&) {
  return as_string(sync_now(ctx.host, ctx.collector, ctx.clock));
}

Result<Json> get_stats(AppContext& ctx, const Json&) {
  return as_string(ctx.collector.run("stats"));
}

struct Command {
  std::string_view name;
  Body body;
  bool blocking;
};

constexpr std::array kCommands{
    Command{"quit", quit, false},
    Command{"get_settings", get_settings, false},
    Command{"set_settings", set_settings, false},
    Command{"last_sync_at", last_sync, false},
    Command{"sign_in", sign_in_cmd, true},
    Command{"sync_now", sync_now_cmd, true},
    Command{"get_stats", get_stats, true},
    Command{"load_auth", load_auth, false},
    Command{"get_config", get_config, false},
    Command{"clear_auth", clear_auth, false},
    Command{"get_collector_config", get_collector_config_cmd, false},
    Command{"set_collector_config", set_collector_config_cmd, false},
};

// Every call is answered, even when a body throws (out of memory, a library
// fault): the page would otherwise wait forever.
Result<Json> run_guarded(Body body, AppContext& ctx, const Json& args) {
  try {
    return body(ctx, args);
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
  if (command == nullptr) return false;
  if (!command->blocking) {
    reply(run_guarded(command->body, ctx_, args));
    return true;
  }
  ctx_.pool.submit([&ctx = ctx_, body = command->body, args, reply = std::move(reply)] {
    reply(run_guarded(body, ctx, args));
  });
  return true;
}

}  // namespace brindlewick
