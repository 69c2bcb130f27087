// Signing in sets this machine's uploads up: the plan drawn from the
// configuration and the collector's sources, and the calls to a stand-in
// service that make, list and revoke the tokens.
#include "commands/upload_setup.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>

#include "base/file_io.h"
#include "base/sha256.h"
#include "fakes/fake_backend.h"
#include "state/paths.h"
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

TEST(UploadPlan, TheAppsOwnTokensAreKnownByDigestForThisServiceOnly) {
  const std::string file =
      R"({"endpoint":"http://svc/ingest","sources":[{"name":"Claude Code","tool":"claude_code","dir":"~/.claude","token":"bwu_a"},{"name":"Codex","tool":"codex","dir":"~/.codex","token":"bwu_b"}]})";
  struct Case {
    const char* name;
    std::vector<MadeToken> made;
    std::vector<OwnToken> own;
  };
  const Case cases[] = {
      {"no record", {}, {}},
      {"both made here",
       {{"1", "http://svc/ingest", sha256_hex("bwu_a")}, {"2", "http://svc/ingest", sha256_hex("bwu_b")}},
       {{0, "1"}, {1, "2"}}},
      {"one set by hand", {{"2", "http://svc/ingest", sha256_hex("bwu_b")}}, {{1, "2"}}},
      {"made for another service", {{"1", "http://other/ingest", sha256_hex("bwu_a")}}, {}},
      {"a digest of something else", {{"1", "http://svc/ingest", sha256_hex("bwu_")}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_uploads(file, kReport, "http://svc", c.made);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->own, c.own);
  }

  // Dead is anything the service does not list as active: a token of a
  // source with logs is made again, one without is only emptied.
  const std::vector<MadeToken> both = cases[1].made;
  const Json listed = Json::parse(R"([{"id":"1","status":"revoked"},{"id":"3","status":"active"}])");
  auto plan = plan_uploads(file, kReport, "http://svc", both);
  ASSERT_TRUE(plan);
  EXPECT_EQ(drop_dead_tokens(*plan, listed), 2u);
  EXPECT_EQ(plan->needs, std::vector<std::size_t>{0});
  EXPECT_EQ(plan->config["sources"][0]["token"], "");
  EXPECT_EQ(plan->config["sources"][1]["token"], "");
  EXPECT_TRUE(plan->write);
  EXPECT_TRUE(plan->own.empty());
  plan = plan_uploads(file, kReport, "http://svc", both);
  ASSERT_TRUE(plan);
  EXPECT_EQ(drop_dead_tokens(*plan, Json::parse(R"([{"id":"1","status":"active"},{"id":"2","status":"active"}])")), 0u);
  EXPECT_TRUE(plan->needs.empty());
  EXPECT_FALSE(plan->write);
}

// The account's upload tokens as the service keeps them, answering
// tokens:list, tokens:create and tokens:revoke.
struct TokenService {
  struct Token {
    std::string id, source, machine, status;
  };
  std::mutex mutex;
  std::vector<Token> tokens;
  int made = 0;

  explicit TokenService(FakeBackend& backend) {
    backend.on("/api/query", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      Json list = Json::array();
      for (const Token& t : tokens)
        list.push_back(Json{{"id", t.id}, {"source", t.source}, {"machine", t.machine}, {"status", t.status}});
      EXPECT_EQ(Json::parse(req.body)["path"], "tokens:list");
      res.set_content(Json{{"status", "success"}, {"value", list}}.dump(), "application/json");
    });
    backend.on("/api/mutation", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      const Json call = Json::parse(req.body);
      Json value = nullptr;
      if (call["path"] == "tokens:create") {
        const std::string id = std::to_string(++made);
        tokens.push_back({id, call["args"]["source"], call["args"]["machine"], "active"});
        value = Json{{"id", id}, {"token", "bwu_made" + id}};
      } else {
        revoke(call["args"]["id"]);
      }
      res.set_content(Json{{"status", "success"}, {"value", value}}.dump(), "application/json");
    });
  }
  // As the dashboard or another machine does it.
  void revoke(const std::string& id) {
    for (Token& t : tokens)
      if (t.id == id) t.status = "revoked";
  }
};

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

  // Once set, signing in again only asks whether the token holds.
  service.reply("/api/query", 200, R"({"status":"success","value":[{"id":"7","status":"active"}]})");
  EXPECT_EQ(set_up_uploads(collector, config, auth).status, "ready");
  ASSERT_EQ(service.seen().size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(service.seen()[1].body)["path"], "tokens:list");
  EXPECT_EQ(written()["sources"][0]["token"], "bwu_made");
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
  ASSERT_TRUE(save_made_tokens({{"1", service.url() + "/ingest", sha256_hex("bwu_a")}}));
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
  EXPECT_TRUE(load_made_tokens().empty()) << "the emptied token leaves the record";
}

TEST_F(Setup, ATokenOfTheAppsRevokedElsewhereIsMadeAgainAtSignIn) {
  TokenService tokens(service);
  ASSERT_EQ(set_up_uploads(collector, config, auth).status, "configured");
  EXPECT_EQ(written()["sources"][0]["token"], "bwu_made1");
  const fs::path record = made_tokens_file_path().value();
  EXPECT_EQ(testing::file_mode(record), 0600u);
  const std::string kept = read_text_file(record).value();
  EXPECT_EQ(kept.find("bwu_made1"), std::string::npos) << "the record keeps no token in the clear";
  EXPECT_EQ(load_made_tokens(), (std::vector<MadeToken>{{"1", service.url() + "/ingest", sha256_hex("bwu_made1")}}));

  // Live: signing in again only asks.
  EXPECT_EQ(set_up_uploads(collector, config, auth).status, "ready");
  EXPECT_EQ(written()["sources"][0]["token"], "bwu_made1");

  // Revoked on the dashboard, then unknown to the service (its store begun
  // anew): each time a new one takes its place and the record follows.
  tokens.revoke("1");
  UploadSetup setup = set_up_uploads(collector, config, auth);
  EXPECT_EQ(setup.status, "configured") << setup.message;
  EXPECT_EQ(setup.sources, std::vector<std::string>{"Claude Code"});
  EXPECT_EQ(written()["sources"][0]["token"], "bwu_made2");
  tokens.tokens.clear();
  EXPECT_EQ(set_up_uploads(collector, config, auth).status, "configured");
  EXPECT_EQ(written()["sources"][0]["token"], "bwu_made3");
  EXPECT_EQ(load_made_tokens(), (std::vector<MadeToken>{{"3", service.url() + "/ingest", sha256_hex("bwu_made3")}}));
  EXPECT_EQ(tokens.tokens.size(), 1u);

  // Set by hand, even as dead, a token is the user's: left as it is, and with
  // none of the app's in the file the service is not asked.
  nlohmann::json j = written();
  j["sources"][0]["token"] = "bwu_hand";
  write_file(file, j.dump());
  const auto asked = service.seen().size();
  EXPECT_EQ(set_up_uploads(collector, config, auth).status, "ready");
  EXPECT_EQ(written()["sources"][0]["token"], "bwu_hand");
  EXPECT_EQ(service.seen().size(), asked);
  EXPECT_TRUE(load_made_tokens().empty());

  // The app's token in a file that now uploads elsewhere stays too.
  ASSERT_TRUE(save_made_tokens({{"3", service.url() + "/ingest", sha256_hex("bwu_made3")}}));
  j["sources"][0]["token"] = "bwu_made3";
  j["endpoint"] = "https://team.example/ingest";
  write_file(file, j.dump());
  tokens.revoke("3");
  EXPECT_EQ(set_up_uploads(collector, config, auth).status, "other_endpoint");
  EXPECT_EQ(written()["sources"][0]["token"], "bwu_made3");
}

TEST_F(Setup, RevokingEmptiesTheAppsTokensRevokedBefore) {
  TokenService tokens(service);
  ASSERT_EQ(set_up_uploads(collector, config, auth).status, "configured");
  tokens.revoke("1");
  auto revoked = revoke_machine_tokens(collector, config, auth);
  ASSERT_TRUE(revoked) << revoked.error();
  EXPECT_EQ(*revoked, 0u) << "nothing was live";
  EXPECT_EQ(written()["sources"][0]["token"], "");
  EXPECT_EQ(written()["endpoint"], service.url() + "/ingest");
  EXPECT_TRUE(load_made_tokens().empty());
  // And signing in again makes one.
  EXPECT_EQ(set_up_uploads(collector, config, auth).status, "configured");
  EXPECT_EQ(written()["sources"][0]["token"], "bwu_made2");
}

TEST_F(Setup, AServiceThatCannotListLeavesTheTokensAsTheyAre) {
  TokenService tokens(service);
  ASSERT_EQ(set_up_uploads(collector, config, auth).status, "configured");
  tokens.revoke("1");
  service.reply("/api/query", 503, "{}");
  const UploadSetup setup = set_up_uploads(collector, config, auth);
  EXPECT_EQ(setup.status, "failed");
  EXPECT_NE(setup.message.find("cannot make upload tokens: "), std::string::npos) << setup.message;
  EXPECT_EQ(written()["sources"][0]["token"], "bwu_made1");
  EXPECT_EQ(load_made_tokens().size(), 1u);
}

}  // namespace
}  // namespace brindlewick
