#include "core/functions.h"

#include <cstdio>

#include "base/json.h"
#include "base/text.h"
#include "core/export.h"
#include "core/overview.h"

namespace brindlewick::service {
namespace {

FunctionAnswer success(const Json& value) {
  return FunctionAnswer{200, "application/json",
                        Json{{"status", "success"}, {"value", value}, {"logLines", Json::array()}}.dump(
                            -1, ' ', false, Json::error_handler_t::replace)};
}

FunctionAnswer function_error(const std::string& message) {
  return FunctionAnswer{560, "application/json",
                        Json{{"status", "error"}, {"errorMessage", message}, {"logLines", Json::array()}}.dump(
                            -1, ' ', false, Json::error_handler_t::replace)};
}

FunctionAnswer plain(int status, std::string text) {
  return FunctionAnswer{status, "text/plain; charset=utf-8", std::move(text)};
}

constexpr const char* kTooDeep = "The request is nested deeper than 64 levels.";

FunctionAnswer unavailable(const std::string& why) {
  std::fprintf(stderr, "brindlewick-service: %s\n", why.c_str());
  if (is_storage_full(why)) return plain(507, "storage full: the account service's disk has no room left.");
  return plain(503, "The account service cannot reach its database; try again shortly.");
}

// Arguments a function takes: required or not, and of which JSON type.
struct Param {
  const char* name;
  bool required;
};

// Checks that `args` has only the named members, strings all, and the
// required ones present. The error reads like the rest of the API's.
Status check_args(const std::string& path, const Json& args, std::initializer_list<Param> params) {
  for (const auto& [key, value] : args.items()) {
    const auto* p = std::find_if(params.begin(), params.end(), [&](const Param& x) { return key == x.name; });
    if (p == params.end())
      return fail("ArgumentValidationError: " + path + " takes no argument `" + quote_input(key) + "`");
    if (!value.is_string()) return fail("ArgumentValidationError: " + path + ": `" + key + "` must be a string");
  }
  for (const Param& p : params)
    if (p.required && !args.contains(p.name))
      return fail("ArgumentValidationError: " + path + " needs the argument `" + std::string(p.name) + "`");
  return {};
}

// The ids the API hands out for devices and tokens: the store's key in decimal.
std::optional<std::int64_t> parse_id(const std::string& s) {
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoll(s);
}

const char* device_status(const SessionRow& d, std::int64_t used_since) {
  return d.revoked ? "revoked" : d.last_used_ms < used_since ? "idle" : "active";
}

Json user_json(const UserRow& u) {
  auto or_null = [](const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); };
  return Json{{"name", u.name}, {"locale", or_null(u.locale)}, {"timezone", or_null(u.timezone)}};
}

}  // namespace

std::string account_zone(const UserRow& user) { return user.timezone.empty() ? "UTC" : user.timezone; }

FunctionAnswer call_function(Accounts& accounts, const PriceTable& prices, FunctionKind kind, std::string_view body,
                             const Caller& caller) {
  // Before the parser: a tree thousands of levels deep is built fine but
  // not copied or destroyed, both of which recurse once per level.
  if (!json_nesting_within(body)) return plain(400, kTooDeep);
  const Json request = Json::parse(body, nullptr, false);
  if (request.is_discarded() || !request.is_object() || !request.contains("path") || !request["path"].is_string())
    return plain(400, "The request must be a JSON object with a string `path`.");
  const std::string& path = request["path"].get_ref<const std::string&>();
  const std::string format = request.contains("format") && request["format"].is_string()
                                 ? request["format"].get<std::string>()
                                 : std::string("json");
  static const Json kNoArgs = Json::object();
  const Json* args_in = request.contains("args") ? &request["args"] : &kNoArgs;
  if (format == "convex_encoded_json") {
    if (!args_in->is_array() || args_in->size() != 1) return plain(400, "`args` must be an array of one object.");
    args_in = &(*args_in)[0];
  } else if (format != "json") {
    return plain(400, "Unknown `format` \"" + quote_input(format) + "\"; use \"json\".");
  }
  const Json& args = *args_in;
  if (!args.is_object()) return plain(400, "`args` must be an object.");
  // Whatever a function does with its arguments, none is kept or echoed
  // with bytes that would cut or garble it.
  for (const auto& [key, value] : args.items()) {
    if (auto bad = text_fault("`" + quote_input(key) + "`", key)) return plain(400, "An argument name " + *bad + ".");
    if (value.is_string())
      if (auto bad = text_fault("`" + quote_input(key) + "`", value.get_ref<const std::string&>()))
        return plain(400, "The argument " + *bad + ".");
  }

  std::int64_t uid = 0;
  // The device session of the calling app; none for a browser.
  std::optional<std::int64_t> own_device;
  if (!caller.bearer.empty() || caller.browser_session.empty()) {
    auto access = accounts.access(caller.bearer);
    if (!access) return unavailable(access.error());
    if (!*access) return plain(401, "Not signed in: the access token is missing, expired or revoked.");
    uid = (*access)->user_id;
    own_device = (*access)->session_id;
  } else {
    auto user = accounts.browser_user(caller.browser_session);
    if (!user) return unavailable(user.error());
    if (!*user) return plain(401, "Not signed in: this browser's session has ended; sign in again.");
    uid = (*user)->id;
  }
  Store& store = accounts.store();

  const bool query = kind == FunctionKind::kQuery;
  if (query && path == "dashboard:overview") {
    if (auto checked = check_args(path, args, {{"range", true}, {"timezone", false}, {"logId", false}, {"day", false}});
        !checked)
      return function_error(checked.error());
    OverviewQuery q;
    const auto range = parse_range(args["range"].get<std::string>());
    if (range) {
      q.days = range->days;
      q.since_first = range->since_first;
    } else {
      return function_error("ArgumentValidationError: range must be \"7D\", \"30D\", \"90D\" or \"all\"");
    }
    if (args.contains("timezone")) {
      q.timezone = args["timezone"].get<std::string>();
    } else {
      // A caller that cannot tell its zone (the app on a system without a
      // zone link) gets the account's, else UTC, rather than an error.
      auto user = store.user_by_id(uid);
      if (!user) return unavailable(user.error());
      q.timezone = *user ? account_zone(**user) : "UTC";
    }
    if (auto zone = ZoneDays::named(q.timezone); !zone) return function_error(zone.error());
    if (args.contains("logId")) q.log_id = args["logId"].get<std::string>();
    if (args.contains("day")) {
      q.day = parse_day(args["day"].get<std::string>());
      if (!q.day) return function_error("ArgumentValidationError: day must be a date such as 2026-12-15");
    }
    // The zone is known to be good, so a failure here is the database's.
    auto value = overview(store, prices, uid, q, accounts.now_ms());
    if (!value) return unavailable(value.error());
    return success(*value);
  }
  if (query && path == "users:me") {
    if (auto checked = check_args(path, args, {}); !checked) return function_error(checked.error());
    auto user = store.user_by_id(uid);
    if (!user) return unavailable(user.error());
    return success(*user ? user_json(**user) : Json(nullptr));
  }
  if (!query && path == "users:setTimezone") {
    if (auto checked = check_args(path, args, {{"timezone", true}}); !checked) return function_error(checked.error());
    const std::string zone = args["timezone"].get<std::string>();
    if (auto known = ZoneDays::named(zone); !known) return function_error(known.error());
    if (auto set = store.set_timezone(uid, zone); !set) return unavailable(set.error());
    return success(nullptr);
  }
  if (!query && path == "users:setLocale") {
    if (auto checked = check_args(path, args, {{"locale", true}}); !checked) return function_error(checked.error());
    const std::string locale = args["locale"].get<std::string>();
    if (locale != "en" && locale != "ar")
      return function_error("ArgumentValidationError: locale must be \"en\" or \"ar\"");
    if (auto set = store.set_locale(uid, locale); !set) return unavailable(set.error());
    return success(nullptr);
  }

  // The user's own devices and upload tokens. An id that is not one of the
  // caller's is answered as one that does not exist.
  if (query && path == "devices:list") {
    if (auto checked = check_args(path, args, {}); !checked) return function_error(checked.error());
    auto devices = store.devices(uid);
    if (!devices) return unavailable(devices.error());
    const std::int64_t used_since = accounts.devices_used_since();
    Json out = Json::array();
    for (const auto& [d, _] : *devices)
      out.push_back(Json{{"id", std::to_string(d.id)},
                         {"label", d.label},
                         {"createdAt", d.created_ms},
                         {"lastUsedAt", d.last_used_ms},
                         {"status", device_status(d, used_since)},
                         {"current", own_device == d.id}});
    return success(out);
  }
  if (!query && path == "devices:revoke") {
    if (auto checked = check_args(path, args, {{"id", true}}); !checked) return function_error(checked.error());
    const std::string text = args["id"].get<std::string>();
    auto id = parse_id(text);
    if (!id) return function_error("ArgumentValidationError: id must be a device id such as \"12\"");
    auto revoked = store.revoke_session(*id, uid);
    if (!revoked) return unavailable(revoked.error());
    if (!*revoked) return function_error("No device " + quote_input(text) + " in this account");
    return success(nullptr);
  }
  if (query && path == "tokens:list") {
    if (auto checked = check_args(path, args, {}); !checked) return function_error(checked.error());
    auto tokens = store.upload_tokens(uid);
    if (!tokens) return unavailable(tokens.error());
    Json out = Json::array();
    for (const auto& t : *tokens)
      out.push_back(Json{{"id", std::to_string(t.id)},
                         {"source", t.source},
                         {"machine", t.machine},
                         {"createdAt", t.created_ms},
                         {"status", t.revoked ? "revoked" : "active"}});
    return success(out);
  }
  if (!query && path == "tokens:create") {
    if (auto checked = check_args(path, args, {{"source", true}, {"machine", true}}); !checked)
      return function_error(checked.error());
    const std::string source = args["source"].get<std::string>();
    const std::string machine = args["machine"].get<std::string>();
    if (auto named = Accounts::check_token_names(source, machine); !named)
      return function_error("ArgumentValidationError: " + named.error());
    auto made = accounts.create_upload_token(uid, source, machine);
    if (!made && is_token_limit(made.error())) return function_error(made.error().substr(kTokenLimit.size()));
    if (!made) return unavailable(made.error());
    return success(Json{{"id", std::to_string(made->first)}, {"token", made->second}});
  }
  if (!query && path == "tokens:revoke") {
    if (auto checked = check_args(path, args, {{"id", true}}); !checked) return function_error(checked.error());
    const std::string text = args["id"].get<std::string>();
    auto id = parse_id(text);
    if (!id) return function_error("ArgumentValidationError: id must be a token id such as \"12\"");
    auto revoked = store.revoke_upload_token(*id, uid);
    if (!revoked) return unavailable(revoked.error());
    if (!*revoked) return function_error("No live upload token " + quote_input(text) + " in this account");
    return success(nullptr);
  }
  return function_error("Could not find public function for '" + quote_input(path) + "'");
}

}  // namespace brindlewick::service
