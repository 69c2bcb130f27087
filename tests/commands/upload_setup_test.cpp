// Signing in sets this machine's uploads up: the plan drawn from the
// configuration and the collector's sources, and the calls to a stand-in
// service that make and revoke the tokens.
#include "commands/upload_setup.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/file_io.h"
#include "fakes/fake_backend.h"
#include "support/temp_home.h"

namespace brindlewick {
namespace {

using testing::FakeBackend;
using testing::TempHome;
using testing::write_file;
using testing::write_script;
namespace fs = std::filesystem;

// What `varnel sources` prints: Claude Code's folder exists, Codex's not.
const Json kReport = Json::parse(R"({"machine":"desk","fromFile":false,"sources":[
  {"name":"Claude Code","tool":"claude_code","dir":"~/.claude","present":true,"hasToken":false},
  {"name":"Codex","tool":"codex","dir":"~/.codex","present":false,"hasToken":false}]})");

TEST(UploadPlan, TokensOnlyWhereLogsAreAndNoneIsSet) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    const char* base;
    std::vector<std::size_t> needs;
    bool other;
    bool write;
    const char* endpoint;  // the planned configuration's
  };
  const std::string mine = "http://svc:8787/ingest";
  const Case cases[] = {
      {"no file: the collector's defaults",
       std::nullopt,
       "http://svc:8787",
       {0},
       false,
       true,
       "http://svc:8787/ingest"},
      {"a base with a slash", std::nullopt, "http://svc:8787/", {0}, false, true, "http://svc:8787/ingest"},
      {"a token set by hand stays",
       R"({"endpoint":"http://svc:8787/ingest","sources":[{"name":"Claude Code","tool":"claude_code","dir":"~/.claude","token":"bwu_mine"},{"name":"Codex","tool":"codex","dir":"~/.codex","token":""}]})",
       "http://svc:8787",
       {},
       false,
       false,
       "http://svc:8787/ingest"},
      {"an empty endpoint is this service's",
       R"({"endpoint":"","sources":[{"name":"Claude Code","tool":"claude_code","dir":"~/.claude","token":""}]})",
       "http://svc:8787",
       {0},
       false,
       true,
       "http://svc:8787/ingest"},
      {"another service's configuration is left alone",
       R"({"endpoint":"https://team.example/ingest","sources":[{"name":"Claude Code","tool":"claude_code","dir":"~/.claude","token":""}]})",
       "http://svc:8787",
       {},
       true,
       false,
       "https://team.example/ingest"},
      {"a source without a name cannot have a token",
       R"({"endpoint":"","sources":[{"name":"","tool":"claude_code","dir":"~/.claude","token":""}]})",
       "http://svc:8787",
       {},
       false,
       true,
       "http://svc:8787/ingest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_uploads(c.file, kReport, c.base);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->needs, c.needs);
    EXPECT_EQ(plan->other_endpoint, c.other);
    EXPECT_EQ(plan->write, c.write);
    EXPECT_EQ(plan->config["endpoint"], c.endpoint);
    EXPECT_EQ(plan->machine, "desk");
  }
  // Members the app does not know are carried through.
  auto kept = plan_uploads(
      R"({"endpoint":"","timezone":"Asia/Tokyo","sources":[{"name":"A","tool":"codex","dir":"x","token":"","extra":1}]})",
      kReport, "http://svc");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->config["timezone"], "Asia/Tokyo");
  EXPECT_EQ(kept->config["sources"][0]["extra"], 1);
  EXPECT_FALSE(plan_uploads(R"([1,2])", kReport, "http://svc"));
  EXPECT_FALSE(plan_uploads(R"({"sources":{}})", kReport, "http://svc"));
}

struct Setup : ::testing::Test {
  TempHome home;
  FakeBackend service;
  CollectorRunner collector{[this]() -> Result<fs::path> { return home.path() / "varnel"; }, std::chrono::seconds(20)};
  RuntimeConfig config{service.url(), service.url(), "dev"};
  DeviceAuth auth{"bws_session", "bwa_fresh", 4102444800};
  fs::path file = home.data_dir() / "config.json";

  Setup() { write_script(home.path() / "varnel", "printf '%s' '" + kReport.dump() + "'"); }
  nlohmann::json written() const { return nlohmann::json::parse(read_text_file(file).value()); }
};

TEST_F(Setup, SigningInMakesATokenPerSourceAndWritesTheConfiguration) {
  service.reply("/api/mutation", 200, R"({"status":"success","value":{"id":"7","token":"bwu_made"}})");
  const UploadSetup setup = set_up_uploads(collector, config, auth);
  EXPECT_EQ(setup.status, "configured") << setup.message;
  EXPECT_EQ(setup.sources, std::vector<std::string>{"Claude Code"});
  const auto seen = service.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, "Bearer bwa_fresh");
  EXPECT_EQ(
      nlohmann::json::parse(seen[0].body),
      (nlohmann::json{
          {"path", "tokens:create"}, {"args", {{"source", "Claude Code"}, {"machine", "desk"}}}, {"format", "json"}}));
  const auto j = written();
  EXPECT_EQ(j["endpoint"], service.url() + "/ingest");
  EXPECT_EQ(j["sources"][0]["token"], "bwu_made");
  EXPECT_EQ(j["sources"][1]["token"], "") << "no logs, no token";
  EXPECT_EQ(testing::file_mode(file), 0600u);

  // Once set, signing in again asks for nothing.
  EXPECT_EQ(set_up_uploads(collector, config, auth).status, "ready");
  EXPECT_EQ(service.seen().size(), 1u);
}

TEST_F(Setup, AFailureSaysWhyAndAnotherEndpointIsLeftAlone) {
  service.reply(
      "/api/mutation", 560,
      R"({"status":"error","errorMessage":"this account has 200 live upload tokens already; revoke some first"})");
  UploadSetup setup = set_up_uploads(collector, config, auth);
  EXPECT_EQ(setup.status, "failed");
  EXPECT_EQ(setup.message,
            "cannot make upload tokens: tokens:create: this account has 200 live upload tokens already; revoke some "
            "first");
  EXPECT_EQ(written()["endpoint"], service.url() + "/ingest") << "the endpoint is set regardless";

  const std::string other =
      R"({"endpoint":"https://team.example/ingest","sources":[{"name":"Claude Code","tool":"claude_code","dir":"~/.claude","token":""}]})";
  write_file(file, other);
  setup = set_up_uploads(collector, config, auth);
  EXPECT_EQ(setup.status, "other_endpoint");
  EXPECT_NE(setup.message.find("https://team.example/ingest"), std::string::npos);
  EXPECT_EQ(read_text_file(file).value(), other);

  write_script(home.path() / "varnel", "echo 'config.json is not valid JSON' >&2; exit 1");
  setup = set_up_uploads(collector, config, auth);
  EXPECT_EQ(setup.status, "failed");
  EXPECT_NE(setup.message.find("not valid JSON"), std::string::npos) << setup.message;
}

TEST_F(Setup, RevokingTakesThisMachinesTokensOnly) {
  write_file(
      file,
      R"({"endpoint":")" + service.url() +
          R"(/ingest","sources":[{"name":"Claude Code","tool":"claude_code","dir":"~/.claude","token":"bwu_a"},{"name":"Codex","tool":"codex","dir":"~/.codex","token":"bwu_hand"}]})");
  service.reply("/api/query", 200, R"({"status":"success","value":[
    {"id":"1","source":"Claude Code","machine":"desk","status":"active"},
    {"id":"2","source":"Claude Code","machine":"laptop","status":"active"},
    {"id":"3","source":"Claude Code","machine":"desk","status":"revoked"},
    {"id":"4","source":"Codex","machine":"","status":"active"}]})");
  service.reply("/api/mutation", 200, R"({"status":"success","value":null})");
  auto revoked = revoke_machine_tokens(collector, config, auth);
  ASSERT_TRUE(revoked) << revoked.error();
  EXPECT_EQ(*revoked, 1u);
  std::vector<std::string> asked;
  for (const auto& s : service.seen())
    if (s.path == "/api/mutation") asked.push_back(nlohmann::json::parse(s.body)["args"]["id"]);
  EXPECT_EQ(asked, std::vector<std::string>{"1"});
  const auto j = written();
  EXPECT_EQ(j["sources"][0]["token"], "");
  EXPECT_EQ(j["sources"][1]["token"], "bwu_hand");
}

}  // namespace
}  // namespace brindlewick
