#include "commands/upload_setup.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "account/backend.h"
#include "state/collector_config.h"

namespace brindlewick {
namespace {

std::string ingest_of(std::string web_base) {
  while (!web_base.empty() && web_base.back() == '/') web_base.pop_back();
  return web_base + "/ingest";
}

std::string text_member(const Json& object, const char* key) {
  const auto it = object.is_object() ? object.find(key) : object.end();
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The collector's own account of its sources.
Result<Json> collector_sources(const CollectorRunner& collector) {
  auto out = collector.run("sources");
  if (!out) return fail("cannot ask the collector for its sources: " + out.error());
  Json report = Json::parse(*out, nullptr, false);
  if (!report.is_object() || !report.contains("sources") || !report["sources"].is_array())
    return fail("the collector's list of sources is not JSON (is varnel older than the app?)");
  return report;
}

std::optional<std::string> config_file() {
  auto text = get_collector_config();
  if (!text) return std::nullopt;
  return *text;
}

// A token that lives a minute more, else a fresh one from the device session.
Result<std::string> access_token(const RuntimeConfig& config, const DeviceAuth& auth) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (auth.exp > static_cast<std::uint64_t>(now) + 60) return auth.token;
  return refresh_access_token(config.webBase, auth.sessionId);
}

Status write_config(const Json& config) {
  // Signing in made the data folder already; a HOME it was removed from gets it again.
  if (auto path = collector_config_path(); path) {
    std::error_code ignored;
    std::filesystem::create_directories(path->parent_path(), ignored);
  }
  return set_collector_config(config.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Which of the file's tokens the app made for `endpoint`.
std::vector<OwnToken> own_tokens(const Json& config, const std::string& endpoint,
                                 const std::vector<MadeToken>& made) {
  std::vector<OwnToken> own;
  const Json& sources = config["sources"];
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::string token = text_member(sources[i], "token");
    if (token.empty()) continue;
    const std::string digest = token_digest(token);
    for (const MadeToken& m : made)
      if (m.endpoint == endpoint && m.sha256 == digest) {
        own.push_back(OwnToken{i, m.id});
        break;
      }
  }
  return own;
}

// The record keeps what another service's tokens were and, for this one's,
// only what the configuration still holds; `adding` comes in first.
Status keep_record(const std::vector<MadeToken>& before, const std::vector<MadeToken>& adding,
                   const Json* config, const std::string& endpoint) {
  std::set<std::string> held;
  if (config != nullptr)
    for (const Json& s : (*config)["sources"])
      if (const std::string token = text_member(s, "token"); !token.empty())
        held.insert(token_digest(token));
  std::vector<MadeToken> kept = adding;
  for (const MadeToken& m : before)
    if (config == nullptr || m.endpoint != endpoint || held.contains(m.sha256)) kept.push_back(m);
  if (kept == before) return {};
  return save_made_tokens(kept);
}

}  // namespace

Json to_json(const UploadSetup& setup) {
  Json out{{"status", setup.status}};
  if (!setup.message.empty()) out["message"] = setup.message;
  out["sources"] = setup.sources;
  return out;
}

Result<UploadPlan> plan_uploads(const std::optional<std::string>& config_text, const Json& report,
                                const std::string& web_base, const std::vector<MadeToken>& made) {
  UploadPlan plan;
  plan.machine = text_member(report, "machine");
  const Json& listed = report["sources"];
  if (config_text) {
    plan.config = Json::parse(*config_text, nullptr, false);
    if (!plan.config.is_object() || !plan.config.contains("sources") ||
        !plan.config["sources"].is_array())
      return fail("~/.varnel/config.json has no `sources` array to add upload tokens to");
  } else {
    // The collector's defaults, as the settings view would write them.
    plan.config = Json{{"endpoint", ""}, {"sources", Json::array()}};
    for (const Json& s : listed)
      plan.config["sources"].push_back(Json{{"name", text_member(s, "name")},
                                            {"tool", text_member(s, "tool")},
                                            {"dir", text_member(s, "dir")},
                                            {"token", ""}});
    plan.write = true;
  }
  const std::string endpoint = text_member(plan.config, "endpoint");
  plan.endpoint = ingest_of(web_base);
  if (!endpoint.empty() && endpoint != plan.endpoint) {
    plan.other_endpoint = true;
    return plan;
  }
  if (endpoint.empty()) {
    plan.config["endpoint"] = plan.endpoint;
    plan.write = true;
  }
  Json& sources = plan.config["sources"];
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // The collector lists the file's sources in its order, or the defaults
    // this plan was made of.
    const bool present = i < listed.size() && listed[i].value("present", false);
    // A source's token must be made for its name; one without cannot have one.
    plan.wanted.push_back(present && !text_member(sources[i], "name").empty());
    if (plan.wanted[i] && text_member(sources[i], "token").empty()) plan.needs.push_back(i);
  }
  plan.own = own_tokens(plan.config, plan.endpoint, made);
  return plan;
}

std::size_t drop_dead_tokens(UploadPlan& plan, const Json& listed) {
  std::set<std::string> live;
  for (const Json& t : listed.is_array() ? listed : Json::array())
    if (text_member(t, "status") == "active") live.insert(text_member(t, "id"));
  std::size_t dropped = 0;
  for (const OwnToken& own : plan.own) {
    if (live.contains(own.id)) continue;
    plan.config["sources"][own.index]["token"] = "";
    plan.write = true;
    ++dropped;
    if (plan.wanted[own.index]) plan.needs.push_back(own.index);
  }
  std::sort(plan.needs.begin(), plan.needs.end());
  std::erase_if(plan.own, [&](const OwnToken& own) { return !live.contains(own.id); });
  return dropped;
}

UploadSetup set_up_uploads(const CollectorRunner& collector, const RuntimeConfig& config,
                           const DeviceAuth& auth) {
  UploadSetup setup;
  auto failed = [&](const std::string& why) {
    setup.status = "failed";
    setup.message = why;
    return setup;
  };
  auto report = collector_sources(collector);
  if (!report) return failed(report.error());
  const std::vector<MadeToken> made = load_made_tokens();
  auto plan = plan_uploads(config_file(), *report, config.webBase, made);
  if (!plan) return failed(plan.error());
  if (plan->other_endpoint) {
    setup.status = "other_endpoint";
    setup.message = "uploads go to " + text_member(plan->config, "endpoint") +
                    ", not to this account's service";
    return setup;
  }
  Json& sources = plan->config["sources"];
  std::vector<MadeToken> adding;
  std::string why;
  if (!plan->needs.empty() || !plan->own.empty()) {
    auto token = access_token(config, auth);
    if (!token) why = token.error();
    // A token of the app's revoked on the dashboard or another machine stays
    // in the file; only the service tells it from a live one.
    if (why.empty() && !plan->own.empty()) {
      auto listed = call_function(config.convexUrl, *token, "tokens:list", Json::object(),
                                  FunctionCall::kQuery);
      if (listed) drop_dead_tokens(*plan, *listed);
      else why = listed.error();
    }
    for (std::size_t i : why.empty() ? plan->needs : std::vector<std::size_t>{}) {
      const std::string name = text_member(sources[i], "name");
      auto made_now = call_function(config.convexUrl, *token, "tokens:create",
                                    Json{{"source", name}, {"machine", plan->machine}},
                                    FunctionCall::kMutation);
      const std::string text = made_now ? text_member(*made_now, "token") : std::string();
      const std::string id = made_now ? text_member(*made_now, "id") : std::string();
      if (text.empty() || id.empty()) {
        why = made_now ? "the service answered tokens:create without a token" : made_now.error();
        break;
      }
      sources[i]["token"] = text;
      adding.push_back(MadeToken{id, plan->endpoint, token_digest(text)});
      setup.sources.push_back(name);
    }
  }
  if (plan->write || !setup.sources.empty()) {
    // Recorded before the file names them: a token the record lacks would
    // never be known as the app's again.
    if (!adding.empty())
      if (auto kept = keep_record(made, adding, nullptr, plan->endpoint); !kept)
        return failed("cannot keep the record of upload tokens: " + kept.error());
    if (auto written = write_config(plan->config); !written)
      return failed("cannot write ~/.varnel/config.json: " + written.error());
  }
  // What the file no longer holds leaves the record; a failure here only
  // leaves an entry that matches nothing.
  (void)keep_record(made, adding, &plan->config, plan->endpoint);
  if (!why.empty()) return failed("cannot make upload tokens: " + why);
  setup.status = setup.sources.empty() && !plan->write ? "ready" : "configured";
  return setup;
}

Result<std::size_t> revoke_machine_tokens(const CollectorRunner& collector,
                                          const RuntimeConfig& config, const DeviceAuth& auth) {
  auto report = collector_sources(collector);
  if (!report) return error_of(report);
  const std::string machine = text_member(*report, "machine");
  auto token = access_token(config, auth);
  if (!token) return error_of(token);
  auto listed =
      call_function(config.convexUrl, *token, "tokens:list", Json::object(), FunctionCall::kQuery);
  if (!listed) return error_of(listed);
  if (!listed->is_array()) *listed = Json::array();
  std::size_t revoked = 0;
  for (Json& t : *listed) {
    if (text_member(t, "machine") != machine || text_member(t, "status") != "active") continue;
    auto done = call_function(config.convexUrl, *token, "tokens:revoke",
                              Json{{"id", text_member(t, "id")}}, FunctionCall::kMutation);
    if (!done) return error_of(done);
    t["status"] = "revoked";
    ++revoked;
  }
  // The app's own tokens that are dead now, by this call or before it, are
  // emptied, so that signing in again makes new ones; any other token, and a
  // file that uploads elsewhere, stays as it is.
  const std::vector<MadeToken> made = load_made_tokens();
  const std::optional<std::string> file = config_file();
  auto plan = plan_uploads(file, *report, config.webBase, made);
  if (!file || !plan || plan->other_endpoint) return revoked;
  plan->wanted.assign(plan->wanted.size(), false);
  // Nothing but the tokens changes, an empty endpoint included.
  if (const Json original = Json::parse(*file, nullptr, false); original.contains("endpoint"))
    plan->config["endpoint"] = original["endpoint"];
  else plan->config.erase("endpoint");
  if (drop_dead_tokens(*plan, *listed) > 0) BW_TRY(write_config(plan->config));
  (void)keep_record(made, {}, &plan->config, plan->endpoint);
  return revoked;
}

}  // namespace brindlewick
