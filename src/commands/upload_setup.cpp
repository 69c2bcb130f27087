#include "commands/upload_setup.h"

#include <chrono>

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

}  // namespace

Json to_json(const UploadSetup& setup) {
  Json out{{"status", setup.status}};
  if (!setup.message.empty()) out["message"] = setup.message;
  out["sources"] = setup.sources;
  return out;
}

Result<UploadPlan> plan_uploads(const std::optional<std::string>& config_text, const Json& report,
                                const std::string& web_base) {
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
  const std::string target = ingest_of(web_base);
  if (!endpoint.empty() && endpoint != target) {
    plan.other_endpoint = true;
    return plan;
  }
  if (endpoint.empty()) {
    plan.config["endpoint"] = target;
    plan.write = true;
  }
  Json& sources = plan.config["sources"];
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // The collector lists the file's sources in its order, or the defaults
    // this plan was made of.
    const bool present = i < listed.size() && listed[i].value("present", false);
    // A source's token must be made for its name; one without cannot have one.
    if (present && text_member(sources[i], "token").empty() &&
        !text_member(sources[i], "name").empty())
      plan.needs.push_back(i);
  }
  return plan;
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
  auto plan = plan_uploads(config_file(), *report, config.webBase);
  if (!plan) return failed(plan.error());
  if (plan->other_endpoint) {
    setup.status = "other_endpoint";
    setup.message = "uploads go to " + text_member(plan->config, "endpoint") +
                    ", not to this account's service";
    return setup;
  }
  Json& sources = plan->config["sources"];
  std::string why;
  if (!plan->needs.empty()) {
    auto token = access_token(config, auth);
    if (!token) {
      why = token.error();
    } else {
      for (std::size_t i : plan->needs) {
        const std::string name = text_member(sources[i], "name");
        auto made = call_function(config.convexUrl, *token, "tokens:create",
                                  Json{{"source", name}, {"machine", plan->machine}},
                                  FunctionCall::kMutation);
        const std::string text = made ? text_member(*made, "token") : std::string();
        if (text.empty()) {
          why = made ? "the service answered tokens:create without a token" : made.error();
          break;
        }
        sources[i]["token"] = text;
        setup.sources.push_back(name);
      }
    }
  }
  if (plan->write || !setup.sources.empty())
    if (auto written = write_config(plan->config); !written)
      return failed("cannot write ~/.varnel/config.json: " + written.error());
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
  std::vector<std::string> revoked_sources;
  for (const Json& t : listed->is_array() ? *listed : Json::array()) {
    if (text_member(t, "machine") != machine || text_member(t, "status") != "active") continue;
    auto revoked = call_function(config.convexUrl, *token, "tokens:revoke",
                                 Json{{"id", text_member(t, "id")}}, FunctionCall::kMutation);
    if (!revoked) return error_of(revoked);
    revoked_sources.push_back(text_member(t, "source"));
  }
  // Their sources' tokens are dead now: emptied, so that signing in again
  // makes new ones.
  if (auto text = config_file(); text && !revoked_sources.empty()) {
    Json file = Json::parse(*text, nullptr, false);
    if (file.is_object() && file.contains("sources") && file["sources"].is_array()) {
      for (Json& s : file["sources"])
        if (std::find(revoked_sources.begin(), revoked_sources.end(), text_member(s, "name")) !=
            revoked_sources.end())
          s["token"] = "";
      BW_TRY(write_config(file));
    }
  }
  return revoked_sources.size();
}

}  // namespace brindlewick
