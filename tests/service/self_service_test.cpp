// The user's own devices and upload tokens, the browser's session on the
// web dashboard, and the export: the real server on a free loopback port,
// asked by two users who try each other's ids.
#include <gtest/gtest.h>

#include <numeric>
#include <sstream>

#include "harness.h"

namespace brindlewick::service::testing {
namespace {

Json fn(const std::string& path, const Json& args = Json::object()) {
  return Json{{"path", path}, {"args", args}, {"format", "json"}};
}

// A function's answer: its status and, parsed, its body (null when not JSON).
std::pair<int, Json> answer(const httplib::Result& r) {
  if (!r) return {0, nullptr};
  return {r->status, Json::parse(r->body, nullptr, false)};
}

std::string error_of_answer(const httplib::Result& r) {
  const Json body = Json::parse(r->body, nullptr, false);
  return body.is_object() && body.contains("errorMessage") ? body["errorMessage"].get<std::string>() : r->body;
}

// A browser signed in on the dashboard: its cookies and its page's form token.
struct Browser {
  std::string cookies;
  std::string csrf;
  httplib::Headers headers(bool with_csrf = true) const {
    httplib::Headers h{{"Cookie", cookies}, {"Sec-Fetch-Site", "same-origin"}};
    if (with_csrf) h.emplace("X-Brindlewick-CSRF", csrf);
    return h;
  }
};

Browser sign_in_browser(Harness& h, const std::string& user) {
  auto c = h.client();
  auto form = c.Get("/dashboard");
  EXPECT_EQ(form->status, 200);
  EXPECT_NE(form->body.find("name=\"next\" value=\"dashboard\""), std::string::npos) << form->body;
  Browser b;
  b.cookies = Harness::cookie_of(form->get_header_value("Set-Cookie"));
  auto login = c.Post("/auth/login", {{"Cookie", b.cookies}},
                      "name=" + user + "&password=correct+horse&next=dashboard&csrf=" + Harness::csrf_in(form->body),
                      "application/x-www-form-urlencoded");
  EXPECT_EQ(login->status, 303);
  EXPECT_EQ(login->get_header_value("Location"), "/dashboard");
  b.cookies += "; " + Harness::cookie_of(login->get_header_value("Set-Cookie"));
  auto page = c.Get("/dashboard", {{"Cookie", b.cookies}});
  EXPECT_EQ(page->status, 200);
  const std::string marker = "name=\"bw-csrf\" content=\"";
  const auto at = page->body.find(marker);
  EXPECT_NE(at, std::string::npos) << page->body.substr(0, 400);
  if (at != std::string::npos)
    b.csrf = page->body.substr(at + marker.size(), page->body.find('"', at + marker.size()) - at - marker.size());
  return b;
}

httplib::Result browser_call(Harness& h, const Browser& b, const char* kind, const Json& body, bool with_csrf = true) {
  return h.client().Post(std::string("/api/") + kind, b.headers(with_csrf), body.dump(), "application/json");
}

class SelfService : public ::testing::TestWithParam<Engine> {};

TEST_P(SelfService, AUserSeesAndRevokesOnlyItsOwnTokensAndDevices) {
  Harness h(ms_of("2026-12-15T12:00:00.000Z"), {}, GetParam());
  h.add_user("ada");
  h.add_user("bob");
  const std::string admin_made = h.upload_token("ada");
  const std::string ada = h.access_token("ada");
  const std::string bob = h.access_token("bob");

  auto made = answer(h.call("mutation", ada, fn("tokens:create", {{"source", "Claude Code"}, {"machine", "laptop"}})));
  ASSERT_EQ(made.first, 200) << made.second;
  const std::string id = made.second["value"]["id"];
  const std::string token = made.second["value"]["token"];
  EXPECT_TRUE(token.starts_with("bwu_")) << token;
  const Json one = Json::array({record("r1", "2026-12-15T08:00:00.000Z", "gpt-5-codex", "repo", 100)});
  EXPECT_EQ(h.ingest(token, batch("c_1", "laptop", one))->status, 200);

  // Listed with the admin's, never with a secret: the token is shown once.
  auto listed = h.call("query", ada, fn("tokens:list"));
  ASSERT_EQ(listed->status, 200);
  EXPECT_EQ(listed->body.find(token), std::string::npos);
  EXPECT_EQ(listed->body.find(admin_made), std::string::npos);
  const Json tokens = Json::parse(listed->body)["value"];
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0]["machine"], "");
  EXPECT_EQ(tokens[1], (Json{{"id", id},
                             {"source", "Claude Code"},
                             {"machine", "laptop"},
                             {"createdAt", h.now.load()},
                             {"status", "active"}}));
  EXPECT_EQ(h.query(bob, "tokens:list", Json::object()), Json::array());

  // Another user's ids are no ids at all; the token goes on uploading.
  auto foreign = h.call("mutation", bob, fn("tokens:revoke", {{"id", id}}));
  EXPECT_EQ(foreign->status, 560);
  EXPECT_NE(error_of_answer(foreign).find("No live upload token"), std::string::npos) << foreign->body;
  EXPECT_EQ(h.ingest(token, batch("c_1", "laptop", one))->status, 200);

  // Revoked by its user: refused at the very next upload, and only once.
  EXPECT_EQ(h.call("mutation", ada, fn("tokens:revoke", {{"id", id}}))->status, 200);
  EXPECT_EQ(h.ingest(token, batch("c_1", "laptop", one))->status, 401);
  EXPECT_EQ(h.call("mutation", ada, fn("tokens:revoke", {{"id", id}}))->status, 560);
  EXPECT_EQ(h.query(ada, "tokens:list", Json::object())[1]["status"], "revoked");
  EXPECT_EQ(h.ingest(admin_made, batch("c_1", "laptop", one))->status, 200) << "the others stay";

  // Devices: the caller's own, the calling one marked.
  const std::string ada_again = h.access_token("ada");
  const Json devices = h.query(ada, "devices:list", Json::object());
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_TRUE(devices[0]["current"]);
  EXPECT_FALSE(devices[1]["current"]);
  EXPECT_EQ(devices[0]["status"], "active");
  EXPECT_EQ(h.query(bob, "devices:list", Json::object()).size(), 1u);
  const std::string second = devices[1]["id"];
  EXPECT_EQ(h.call("mutation", bob, fn("devices:revoke", {{"id", second}}))->status, 560);
  EXPECT_EQ(h.call("query", ada_again, fn("users:me"))->status, 200) << "bob revoked nothing";
  EXPECT_EQ(h.call("mutation", ada, fn("devices:revoke", {{"id", second}}))->status, 200);
  EXPECT_EQ(h.call("query", ada_again, fn("users:me"))->status, 401);
  EXPECT_EQ(h.query(ada, "devices:list", Json::object())[1]["status"], "revoked");
}

INSTANTIATE_TEST_SUITE_P(Engines, SelfService, ::testing::Values(Engine::kSqlite, Engine::kPostgres), engine_name);

// Arguments of every shape but the right one: each a clear refusal, none
// stored, none a server error.
TEST(SelfService, MalformedArgumentsAreRefusedPlainly) {
  Harness h(ms_of("2026-12-15T12:00:00.000Z"));
  h.add_user("ada");
  const std::string ada = h.access_token("ada");
  struct Case {
    const char* path;
    Json args;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"tokens:create", {{"source", 5}, {"machine", "m"}}, 560, "`source` must be a string"},
      {"tokens:create", {{"source", "Codex"}}, 560, "needs the argument `machine`"},
      {"tokens:create", {{"source", "Codex"}, {"machine", "m"}, {"user", "bob"}}, 560, "takes no argument `user`"},
      {"tokens:create", {{"source", ""}, {"machine", "m"}}, 560, "1 to 128 bytes"},
      {"tokens:create", {{"source", std::string(129, 's')}, {"machine", "m"}}, 560, "1 to 128 bytes"},
      {"tokens:create", {{"source", "Codex"}, {"machine", std::string(129, 'm')}}, 560, "at most 128 bytes"},
      {"tokens:create", {{"source", std::string("Co\0dex", 6)}, {"machine", "m"}}, 400, "NUL"},
      {"tokens:create", {{"source", "Co\x1b[2Jdex"}, {"machine", "m"}}, 400, "control character"},
      {"tokens:revoke", {{"id", 12}}, 560, "`id` must be a string"},
      {"tokens:revoke", {{"id", "abc"}}, 560, "id must be a token id"},
      {"tokens:revoke", {{"id", "-1"}}, 560, "id must be a token id"},
      {"tokens:revoke", {{"id", "99999999999999999999"}}, 560, "id must be a token id"},
      {"tokens:revoke", {{"id", "123456"}}, 560, "No live upload token"},
      {"devices:revoke", {{"id", ""}}, 560, "id must be a device id"},
      {"devices:revoke", {{"id", "1 OR 1=1"}}, 560, "id must be a device id"},
      {"devices:list", {{"all", "yes"}}, 560, "takes no argument `all`"},
  };
  for (const auto& c : cases) {
    const bool query = std::string_view(c.path).ends_with("list");
    auto r = h.call(query ? "query" : "mutation", ada, fn(c.path, c.args));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.path << " " << c.args.dump() << " " << r->body;
    EXPECT_NE(r->body.find(c.says), std::string::npos) << c.path << " " << c.args.dump() << " " << r->body;
  }
  // A query cannot change anything, a mutation is no query.
  EXPECT_EQ(h.call("query", ada, fn("tokens:create", {{"source", "x"}, {"machine", "m"}}))->status, 560);
  EXPECT_EQ(h.call("mutation", ada, fn("tokens:list"))->status, 560);
  EXPECT_EQ(h.query(ada, "tokens:list", Json::object()), Json::array());
  // Without a token, nothing.
  EXPECT_EQ(h.call("query", "", fn("tokens:list"))->status, 401);
  EXPECT_EQ(h.call("query", "bwa_forged", fn("devices:list"))->status, 401);
  // A body past the limit is refused before it is read.
  const std::string huge =
      fn("tokens:create", {{"source", std::string(9 * 1024 * 1024, 's')}, {"machine", "m"}}).dump();
  auto big = h.client().Post("/api/mutation", {{"Authorization", "Bearer " + ada}}, huge, "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
}

// However many a client asks for, an account keeps a bounded number of live
// tokens; revoking one makes room.
TEST(SelfService, LiveTokensAreBounded) {
  Harness h(ms_of("2026-12-15T12:00:00.000Z"));
  h.add_user("ada");
  const std::string ada = h.access_token("ada");
  const std::int64_t uid = h.store->user_by_name("ada").value()->id;
  for (std::size_t i = 0; i < Accounts::kMaxLiveUploadTokens; ++i)
    ASSERT_TRUE(h.accounts->create_upload_token(uid, "s" + std::to_string(i), "m").has_value());
  auto refused = h.call("mutation", ada, fn("tokens:create", {{"source", "one more"}, {"machine", "m"}}));
  EXPECT_EQ(refused->status, 560);
  EXPECT_NE(error_of_answer(refused).find("revoke some first"), std::string::npos) << refused->body;
  EXPECT_EQ(error_of_answer(refused).find("token limit"), std::string::npos) << "no internal prefix";
  EXPECT_EQ(h.call("mutation", ada, fn("tokens:revoke", {{"id", "1"}}))->status, 200);
  EXPECT_EQ(h.call("mutation", ada, fn("tokens:create", {{"source", "one more"}, {"machine", "m"}}))->status, 200);
}

// The dashboard's browser calls the functions with its session cookie and
// its page's form token; the cookie alone, or from another site, is refused.
TEST(Dashboard, TheBrowserSessionCountsOnlyWithItsFormToken) {
  Harness h(ms_of("2026-12-15T12:00:00.000Z"));
  h.add_user("ada");
  const Browser b = sign_in_browser(h, "ada");
  ASSERT_TRUE(b.csrf.starts_with("bwc_")) << b.csrf;

  auto page = h.client().Get("/dashboard", {{"Cookie", b.cookies}});
  const std::string policy = page->get_header_value("Content-Security-Policy");
  EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
  EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(page->body.find("bwa_"), std::string::npos) << "no access token in the page";
  EXPECT_EQ(page->body.find("bwb_"), std::string::npos) << "nor the session's secret";

  const Json overview = fn("dashboard:overview", {{"range", "7D"}});
  auto ok = browser_call(h, b, "query", overview);
  ASSERT_EQ(ok->status, 200) << ok->body;
  EXPECT_EQ(Json::parse(ok->body)["value"]["series"].size(), 7u);
  EXPECT_EQ(browser_call(h, b, "query", overview, false)->status, 403);
  Browser wrong = b;
  wrong.csrf = "bwc_" + std::string(64, '0');
  EXPECT_EQ(browser_call(h, wrong, "query", overview)->status, 403);
  // Another site's page: its origin, or the browser's word that it is cross-site.
  auto cross = h.client().Post(
      "/api/query", {{"Cookie", b.cookies}, {"X-Brindlewick-CSRF", b.csrf}, {"Origin", "https://evil.example"}},
      overview.dump(), "application/json");
  EXPECT_EQ(cross->status, 403);
  cross = h.client().Post("/api/query",
                          {{"Cookie", b.cookies}, {"X-Brindlewick-CSRF", b.csrf}, {"Sec-Fetch-Site", "cross-site"}},
                          overview.dump(), "application/json");
  EXPECT_EQ(cross->status, 403);

  // The cookie's user is the one whose tokens the page manages.
  auto made = browser_call(h, b, "mutation", fn("tokens:create", {{"source", "Codex"}, {"machine", "desk"}}));
  ASSERT_EQ(made->status, 200) << made->body;
  EXPECT_EQ(h.query(h.access_token("ada"), "tokens:list", Json::object()).size(), 1u);

  // Signed out, the session is gone for the functions too.
  auto out = h.client().Post("/auth/logout", {{"Cookie", b.cookies}}, "next=dashboard&csrf=" + b.csrf,
                             "application/x-www-form-urlencoded");
  EXPECT_EQ(out->status, 303);
  EXPECT_EQ(out->get_header_value("Location"), "/dashboard");
  EXPECT_EQ(browser_call(h, b, "query", overview)->status, 401);
  auto form = h.client().Get("/dashboard", {{"Cookie", b.cookies}});
  EXPECT_NE(form->body.find("name=\"password\""), std::string::npos);
}

TEST(Dashboard, RangesCoverTheirDaysAndAllStartsAtTheFirstUsage) {
  Harness h(ms_of("2026-12-15T12:00:00.000Z"));
  h.add_user("ada");
  const std::string upload = h.upload_token("ada");
  const std::string ada = h.access_token("ada");
  EXPECT_EQ(h.query(ada, "dashboard:overview", {{"range", "all"}, {"timezone", "UTC"}})["series"].size(), 1u)
      << "no usage yet: today alone";
  ASSERT_EQ(h.ingest(upload, batch("c_1", "laptop",
                                   Json::array({record("old", "2026-06-01T10:00:00.000Z", "gpt-5-codex", "r", 7),
                                                record("new", "2026-12-15T10:00:00.000Z", "gpt-5-codex", "r", 5)})))
                ->status,
            200);
  struct Case {
    const char* range;
    std::size_t days;
    std::uint64_t tokens;
  };
  for (const Case& c : {Case{"7D", 7, 5}, Case{"30D", 30, 5}, Case{"90D", 90, 5}, Case{"all", 198, 12}}) {
    const Json v = h.query(ada, "dashboard:overview", {{"range", c.range}, {"timezone", "UTC"}});
    EXPECT_EQ(v["series"].size(), c.days) << c.range;
    EXPECT_EQ(v["totals"]["tokens"], c.tokens) << c.range;
    EXPECT_EQ(v["series"].back()["day"], "2026-12-15") << c.range;
  }
  EXPECT_EQ(h.query(ada, "dashboard:overview", {{"range", "all"}, {"timezone", "UTC"}})["series"][0]["day"],
            "2026-06-01");
}

// The export's rows: one per day, machine, source, model and repository,
// adding up to the overview; names that a spreadsheet would run, or that
// hold the separators, stay names.
TEST(Dashboard, TheExportAddsUpToTheOverview) {
  Harness h(ms_of("2026-12-15T12:00:00.000Z"));
  h.add_user("ada");
  h.add_user("bob");
  const std::string upload = h.upload_token("ada");
  const std::string bobs = h.upload_token("bob");
  ASSERT_EQ(h.ingest(upload,
                     batch("c_1", "laptop, \"big\"",
                           Json::array({record("a", "2026-12-15T08:00:00.000Z", "gpt-5-codex", "o/r", 100, 10),
                                        record("b", "2026-12-15T09:00:00.000Z", "gpt-5-codex", "o/r", 50),
                                        record("c", "2026-12-14T09:00:00.000Z", "claude-sonnet-4-5", "", 7, 1, 2, 3)})))
                ->status,
            200);
  ASSERT_EQ(h.ingest(upload, batch("c_2", "=cmd|' /C calc'!A0",
                                   Json::array({record("d", "2026-12-10T09:00:00.000Z", "gpt-5-codex", "o/r", 9)}),
                                   "codex", "Claude Code"))
                ->status,
            200);
  ASSERT_EQ(h.ingest(bobs, batch("c_9", "bobs", Json::array({record("z", "2026-12-15T08:00:00.000Z", "m", "", 1000)})))
                ->status,
            200);
  const Browser b = sign_in_browser(h, "ada");
  auto csv = h.client().Get("/dashboard/export.csv?range=7D", {{"Cookie", b.cookies}});
  ASSERT_EQ(csv->status, 200) << csv->body;
  EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv->get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_NE(csv->get_header_value("Content-Disposition").find("attachment"), std::string::npos);
  EXPECT_EQ(csv->body,
            "day,machine,source,tool,model,repository,input,output,cacheWrite,cacheRead,reasoning,tokens,cost\r\n"
            "2026-12-10,'=cmd|' /C calc'!A0,Claude Code,codex,gpt-5-codex,o/r,9,0,0,0,0,9,0.000011\r\n"
            "2026-12-14,\"laptop, \"\"big\"\"\",Claude Code,claude_code,claude-sonnet-4-5,,7,1,2,3,0,13,0.000044\r\n"
            "2026-12-15,\"laptop, \"\"big\"\"\",Claude Code,claude_code,gpt-5-codex,o/r,150,10,0,0,0,160,0.000287\r\n");
  // Its tokens are the overview's.
  const std::string ada = h.access_token("ada");
  for (const char* range : {"7D", "30D", "90D", "all"}) {
    auto got = h.client().Get(std::string("/dashboard/export.csv?range=") + range, {{"Cookie", b.cookies}});
    std::uint64_t sum = 0;
    std::istringstream lines(got->body);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      // tokens is the next-to-last field; no number holds a comma.
      const auto last = line.rfind(',');
      const auto before = line.rfind(',', last - 1);
      sum += std::stoull(line.substr(before + 1, last - before - 1));
    }
    EXPECT_EQ(sum, h.query(ada, "dashboard:overview", {{"range", range}})["totals"]["tokens"]) << range;
  }
  EXPECT_EQ(h.client().Get("/dashboard/export.csv?range=1Y", {{"Cookie", b.cookies}})->status, 400);
  EXPECT_EQ(h.client().Get("/dashboard/export.csv?range=7D")->status, 401);
}

}  // namespace
}  // namespace brindlewick::service::testing
