// What the service takes from outside before it keeps or shows it: nesting
// the parser's tree cannot bear, bytes that one engine keeps and the other
// cuts, sums past the page's exact range, uploads from the wrong source,
// echoed input of any length, and who may read the database's files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "base/json.h"
#include "base/text.h"
#include "cli/admin.h"
#include "core/functions.h"
#include "core/ingest.h"
#include "core/pg_db.h"
#include "harness.h"

namespace brindlewick::service::testing {
namespace {

using namespace std::string_literals;

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nested_objects(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += R"({"a":)";
  return out + "1" + std::string(depth, '}');
}

TEST(JsonNesting, CountsBracketsOutsideStringsOnly) {
  struct Case {
    const char* name;
    std::string text;
    bool within;
  };
  const Case cases[] = {
      {"63 arrays", nested_arrays(63), true},
      {"64 arrays", nested_arrays(64), true},
      {"65 arrays", nested_arrays(65), false},
      {"64 objects", nested_objects(64), true},
      {"65 objects", nested_objects(65), false},
      {"65 mixed", "{\"a\":" + nested_arrays(64) + "}", false},
      {"brackets in a string", "[\"" + std::string(100, '[') + "\"]", true},
      {"an escaped quote keeps the string open", R"(["\")" + std::string(100, '[') + "\"]", true},
      {"an escaped backslash lets the quote end it", R"(["\\")" + std::string(65, '['), false},
      {"a key's brackets", R"({"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[":1})", true},
      {"stray closers buy no room", std::string(100, ']') + std::string(65, '['), false},
      {"siblings do not add up", "[" + nested_arrays(63) + "," + nested_arrays(63) + "]", true},
      {"cut off inside a string", "[\"[[[[", true},
      {"no JSON at all", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(json_nesting_within(c.text), c.within) << c.name;
  // The parser's own limit agrees.
  EXPECT_FALSE(check_json_text(nested_arrays(65)).has_value());
  EXPECT_TRUE(check_json_text(nested_arrays(64)).has_value());
}

TEST(InputText, ControlCharactersNulAndBrokenUtf8AreNamed) {
  struct Case {
    std::string text;
    std::optional<std::string> fault;
    std::string shown;  // escape_controls
  };
  const Case cases[] = {
      {"Claude Code", std::nullopt, "Claude Code"},
      {"gpt-5 ü 中文 🚀", std::nullopt, "gpt-5 ü 中文 🚀"},
      {"", std::nullopt, ""},
      {"ada\0anything"s, "a NUL byte", "ada\\x00anything"},
      {"tab\there", "a control character", "tab\\x09here"},
      {"line\nbreak", "a control character", "line\\x0Abreak"},
      {"\x1b[2Jwiped", "a control character", "\\x1B[2Jwiped"},
      {"del\x7f", "a control character", "del\\x7F"},
      {"c1 \xc2\x9b", "a control character", "c1 \\xC2\\x9B"},
      {"nbsp\xc2\xa0ok", std::nullopt, "nbsp\xc2\xa0ok"},
      {"cut \xe4\xb8", "bytes that are not UTF-8", "cut \\xE4\\xB8"},
      {"\xff", "bytes that are not UTF-8", "\\xFF"},
      {"overlong \xc0\xaf", "bytes that are not UTF-8", "overlong \\xC0\\xAF"},
      {"\x01 then \0"s, "a NUL byte", "\\x01 then \\x00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(text_fault(c.text), c.fault);
    EXPECT_EQ(escape_controls(c.text), c.shown);
  }
  EXPECT_EQ(text_fault("collector.id", "a\0b"s), "collector.id holds a NUL byte");
}

TEST(InputText, QuotedInputIsCutAtSixtyFourCharacters) {
  EXPECT_EQ(quote_input("Asia/Tokyo"), "Asia/Tokyo");
  EXPECT_EQ(quote_input(std::string(64, 'x')), std::string(64, 'x'));
  EXPECT_EQ(quote_input(std::string(1 << 20, 'x')), std::string(64, 'x') + "…");
  // Cut between characters, never inside one.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "中";
  std::string first;
  for (int i = 0; i < 64; ++i) first += "中";
  EXPECT_EQ(quote_input(wide), first + "…");
  EXPECT_EQ(quote_input("a\x1b" + std::string(100, 'b')), "a\\x1B" + std::string(62, 'b') + "…");
}

// The function API on its own, over a fresh SQLite store.
struct Functions : ::testing::Test {
  Functions() {
    init_secrets();
    store = fresh_store(Engine::kSqlite, home.path());
    accounts = std::make_unique<Accounts>(*store, [] { return ms_of("2026-12-15T12:00:00.000Z"); });
  }
  FunctionAnswer call(FunctionKind kind, const std::string& body, const std::string& bearer = "") {
    return call_function(*accounts, PriceTable::builtin(), kind, body, Caller{bearer, {}});
  }
  brindlewick::testing::TempHome home;
  std::unique_ptr<Store> store;
  std::unique_ptr<Accounts> accounts;
};

// 60,000 levels once took the service down (SIGSEGV) before any token was
// looked at: the answer is a 400 without one.
TEST_F(Functions, DeepNestingIsRefusedBeforeTheTokenIsChecked) {
  const std::string deep[] = {
      R"({"path":"users:me","args":)" + nested_arrays(60'000) + "}",
      R"({"path":"users:me","args":)" + nested_objects(60'000) + "}",
      R"({"path":"users:me","format":"convex_encoded_json","args":[)" + nested_objects(100) + "]}",
  };
  for (const auto& body : deep) {
    const FunctionAnswer a = call(FunctionKind::kQuery, body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "The request is nested deeper than 64 levels.");
  }
  // Deep but within the limit: an ordinary answer (no token here: 401).
  EXPECT_EQ(call(FunctionKind::kQuery, R"({"path":"users:me","args":{"a":)" + nested_arrays(60) + "}}").status, 401);
}

TEST_F(Functions, ArgumentsWithControlBytesAreRefused) {
  ASSERT_TRUE(accounts->add_user("ada", "correct horse").has_value());
  const std::string token = accounts->approve_device(1, "test", DeviceLink{"4000", "1"}).value().value().token;
  struct Case {
    FunctionKind kind;
    Json body;
    int status;
    std::string says;
  };
  const auto query = FunctionKind::kQuery, mutation = FunctionKind::kMutation;
  const Case cases[] = {
      {mutation,
       {{"path", "users:setTimezone"}, {"args", {{"timezone", "UTC\0junk"s}}}},
       400,
       "The argument `timezone` holds a NUL byte."},
      {mutation,
       {{"path", "users:setLocale"}, {"args", {{"locale", "en\x1b"}}}},
       400,
       "The argument `locale` holds a control character."},
      {query,
       {{"path", "dashboard:overview"}, {"args", {{"range", "30D"}, {"logId", "c_1\0x"s}}}},
       400,
       "The argument `logId` holds a NUL byte."},
      {query,
       {{"path", "dashboard:overview"}, {"args", {{"range", "30D"}, {"day", "2026-12-15\n"}}}},
       400,
       "The argument `day` holds a control character."},
      {query, {{"path", "users:me"}, {"args", {{"k\x01", "v"}}}}, 400, "An argument name `k\\x01` holds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    // Sent as the page sends them: a NUL as an escape.
    const FunctionAnswer a = call(c.kind, c.body.dump(), token);
    EXPECT_EQ(a.status, c.status);
    EXPECT_NE(a.body.find(c.says), std::string::npos) << a.body;
  }
  const auto user = store->user_by_id(1).value().value();
  EXPECT_EQ(user.timezone, "");
  EXPECT_EQ(user.locale, "");
}

// A megabyte of input was echoed back whole: now at most 64 characters of it.
TEST_F(Functions, EchoedInputIsCutShort) {
  ASSERT_TRUE(accounts->add_user("ada", "correct horse").has_value());
  const std::string token = accounts->approve_device(1, "test", DeviceLink{"4000", "1"}).value().value().token;
  struct Case {
    FunctionKind kind;
    Json body;
    int status;
    std::string says;
  };
  const auto query = FunctionKind::kQuery, mutation = FunctionKind::kMutation;
  const Case cases[] = {
      {mutation,
       {{"path", "users:setTimezone"}, {"args", {{"timezone", std::string(1 << 20, 'Z')}}}},
       560,
       "unknown timezone " + std::string(64, 'Z') + "…"},
      {query,
       {{"path", std::string(1 << 20, 'p')}, {"args", Json::object()}},
       560,
       "Could not find public function for '" + std::string(64, 'p') + "…'"},
      {query,
       {{"path", "users:me"}, {"args", {{std::string(1 << 20, 'k'), "v"}}}},
       560,
       "takes no argument `" + std::string(64, 'k') + "…`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const FunctionAnswer a = call(c.kind, c.body.dump(), token);
    EXPECT_EQ(a.status, c.status);
    EXPECT_NE(a.body.find(c.says), std::string::npos) << a.body.substr(0, 300);
    EXPECT_LT(a.body.size(), 400u);
  }
  // A control character in what is echoed shows as an escape.
  const FunctionAnswer odd =
      call(FunctionKind::kQuery, Json{{"path", "a\x1b[2Jb"}, {"args", Json::object()}}.dump(), token);
  EXPECT_NE(odd.body.find(R"(for 'a\\x1B[2Jb')"), std::string::npos) << odd.body;
}

TEST(Batches, DeepNestingIsRefusedBeforeParsing) {
  const auto deep =
      parse_batch(R"({"collector":{"id":"c"},"records":)" + nested_arrays(60'000) + "}", PriceTable::builtin());
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "the body is nested deeper than 64 levels");
}

TEST(Batches, ControlBytesAreRefusedByField) {
  const PriceTable& prices = PriceTable::builtin();

  struct Case {
    const char* field;  // as the error names it
    std::function<void(Json&)> spoil;
  };
  const Case cases[] = {
      {"collector.id holds a NUL byte", [](Json& b) { b["collector"]["id"] = "c_1\0x"s; }},
      {"collector.machine holds a control character", [](Json& b) { b["collector"]["machine"] = "lap\x1b]0;top"; }},
      {"collector.tool holds a control character", [](Json& b) { b["collector"]["tool"] = "codex\x7f"; }},
      {"collector.source holds a NUL byte", [](Json& b) { b["collector"]["source"] = "Codex\0"s; }},
      {"records[0].id holds a NUL byte", [](Json& b) { b["records"][0]["id"] = "r\0"s; }},
      {"records[0].model holds a NUL byte", [](Json& b) { b["records"][0]["model"] = "gpt-5\0evil"s; }},
      {"records[0].repository holds a control character", [](Json& b) { b["records"][0]["repository"] = "a\rb"; }},
      {"records[0].ts holds a control character", [](Json& b) { b["records"][0]["ts"] = "2026-12-15T08:00:00Z\n"; }},
  };
  for (const auto& c : cases) {
    Json body = batch("c_1", "m", Json::array({record("r1", "2026-12-15T08:00:00.000Z", "gpt-5", "repo", 1)}));
    c.spoil(body);
    const auto parsed = parse_batch(body.dump(), prices);
    ASSERT_FALSE(parsed.has_value()) << c.field;
    EXPECT_EQ(parsed.error(), c.field);
  }
  // Bytes that are not UTF-8 the parser refuses itself.
  const std::string raw =
      R"({"collector":{"id":"c_)" + "\xff"s + R"(","machine":"","tool":"","source":""},"records":[]})";
  const auto broken = parse_batch(raw, prices);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), "the body is not a JSON object");
}

// Every way a field can be wrong, each named by its path: the first fault
// found is the one the collector is told of, with a 400 (only a batch of too
// many records is a 413).
TEST(Batches, EachBadFieldIsRefusedByName) {
  const PriceTable& prices = PriceTable::builtin();
  struct Case {
    const char* says;
    std::function<void(Json&)> spoil;
  };
  const Case cases[] = {
      {"collector must be an object", [](Json& b) { b["collector"] = "c_1"; }},
      {"collector.machine is missing", [](Json& b) { b["collector"].erase("machine"); }},
      {"collector.tool must be a string", [](Json& b) { b["collector"]["tool"] = 5; }},
      {"collector.id is longer than 128 bytes", [](Json& b) { b["collector"]["id"] = std::string(129, 'c'); }},
      {"records is missing", [](Json& b) { b.erase("records"); }},
      {"records must be an array", [](Json& b) { b["records"] = Json::object(); }},
      {"records[1] must be an object", [](Json& b) { b["records"].push_back(1); }},
      {"records[0].id is empty", [](Json& b) { b["records"][0]["id"] = ""; }},
      {"records[0].ts is missing", [](Json& b) { b["records"][0].erase("ts"); }},
      {"records[0].ts is not a timestamp such as 2025-12-15T10:00:00.000Z",
       [](Json& b) { b["records"][0]["ts"] = "1969-12-31T23:59:59.000Z"; }},
      {"records[0].model must be a string", [](Json& b) { b["records"][0]["model"] = nullptr; }},
      {"records[0].repository is longer than 1024 bytes",
       [](Json& b) { b["records"][0]["repository"] = std::string(1025, 'r'); }},
      {"records[0].reasoning must be a whole number from 0 to 2^53",
       [](Json& b) { b["records"][0]["reasoning"] = "7"; }},
      {"records[0].cacheRead must be a whole number from 0 to 2^53",
       [](Json& b) { b["records"][0]["cacheRead"] = (1ull << 53) + 1; }},
      {"records[0].cacheWrite1h must be a whole number from 0 to 2^53",
       [](Json& b) { b["records"][0]["cacheWrite1h"] = nullptr; }},
      {"records[0].cacheWrite1h must be a whole number from 0 to 2^53",
       [](Json& b) { b["records"][0]["cacheWrite1h"] = -1; }},
      {"records[0].cacheWrite1h must not be more than cacheWrite",
       [](Json& b) {
         b["records"][0]["cacheWrite"] = 5;
         b["records"][0]["cacheWrite1h"] = 6;
       }},
      {"records[0].webSearches must be a whole number from 0 to 2^53",
       [](Json& b) { b["records"][0]["webSearches"] = 1.5; }},
      {"records[0].webSearches must be a whole number from 0 to 2^53",
       [](Json& b) { b["records"][0]["webSearches"] = (1ull << 53) + 1; }},
      {"records[0].the figures add up to more than 2^53",
       [](Json& b) {
         b["records"][0]["input"] = 1ull << 53;
         b["records"][0]["output"] = 1;
       }},
      {"a batch holds at most 500 records; this one has 501",
       [](Json& b) {
         b["records"] = Json::array();
         for (int i = 0; i < 501; ++i) b["records"].push_back(1);
       }},
  };
  for (const auto& c : cases) {
    Json body = batch("c_1", "m", Json::array({record("r1", "2026-12-15T08:00:00.000Z", "gpt-5", "repo", 1)}));
    c.spoil(body);
    const auto parsed = parse_batch(body.dump(), prices);
    ASSERT_FALSE(parsed.has_value()) << c.says;
    EXPECT_EQ(parsed.error(), c.says);
    EXPECT_EQ(is_oversized_batch(parsed.error()), std::string_view(c.says).starts_with("a batch")) << c.says;
  }

  // What a collector had nothing for: no repository, no figures, no model.
  Json bare = batch("c_1", "m", Json::array({Json{{"id", "r1"}, {"ts", "2026-12-15T08:00:00.000Z"}, {"model", ""}}}));
  const auto parsed = parse_batch(bare.dump(), prices);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_EQ(parsed->records.size(), 1u);
  const UsageRecord& r = parsed->records[0];
  EXPECT_EQ(r.model, "unknown");
  EXPECT_EQ(r.repository, "");
  EXPECT_EQ(r.tokens() + r.reasoning, 0u);
}

TEST(Batches, ATokenTakesBatchesOfItsOwnSourceOnly) {
  UploadTokenRow token;
  token.user_name = "ada";
  token.source = "Claude Code";
  Batch b;
  b.collector.source = "Claude Code";
  EXPECT_TRUE(check_source(token, b).has_value());
  struct Case {
    std::string sent;
    std::string says;
  };
  const Case cases[] = {
      {"Codex",
       "this upload token is for Claude Code; this batch is from Codex: make a token with --source Codex for it "
       "(brindlewick-service token add ada --source Codex)"},
      {"claude code", "--source 'claude code' for it (brindlewick-service token add ada --source 'claude code')"},
      {"", "this batch is from : make a token with --source '' for it"},
      {"it's", "--source 'it'\\''s'"},
  };
  for (const auto& c : cases) {
    b.collector.source = c.sent;
    const auto says = check_source(token, b);
    ASSERT_FALSE(says.has_value()) << c.sent;
    EXPECT_NE(says.error().find(c.says), std::string::npos) << says.error();
  }
}

// The same bad input on both engines: refused before it reaches the store,
// where SQLite would keep a NUL and PostgreSQL cut the text at it.
class BadInput : public ::testing::TestWithParam<Engine> {};

TEST_P(BadInput, NulsAreRefusedAndNeverStandForAnotherName) {
  Harness h(ms_of("2026-12-15T12:00:00.000Z"), {}, GetParam());
  h.add_user("ada");
  const std::string upload = h.upload_token("ada");
  const std::string token = h.access_token("ada");
  const Json good = record("r1", "2026-12-15T08:00:00.000Z", "gpt-5", "repo", 100);
  struct Case {
    const char* says;
    Json body;
  };
  Json bad_model = good, bad_id = good;
  bad_model["model"] = "gpt-5\0anything"s;
  bad_id["id"] = "r1\0x"s;
  const Case cases[] = {
      {"records[0].model holds a NUL byte", batch("c_1", "m", Json::array({bad_model}))},
      {"records[0].id holds a NUL byte", batch("c_1", "m", Json::array({bad_id}))},
      {"collector.id holds a NUL byte", batch("c_1\0other"s, "m", Json::array({good}))},
  };
  for (const auto& c : cases) {
    auto r = h.ingest(upload, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << c.says;
    EXPECT_EQ(r->body, std::string(c.says) + "\n");
  }
  EXPECT_TRUE(h.store->collectors(1).value().empty());

  // A NUL in a function's argument: 400, and nothing kept.
  auto zone = h.call("mutation", token, Json{{"path", "users:setTimezone"}, {"args", {{"timezone", "UTC\0x"s}}}});
  EXPECT_EQ(zone->status, 400);
  EXPECT_EQ(h.store->user_by_name("ada").value()->timezone, "");

  // "ada\0anything" with ada's password is no name at all.
  auto c = h.client();
  auto page = c.Get("/auth/device?port=8080&state=1");
  const std::string cookies = Harness::cookie_of(page->get_header_value("Set-Cookie"));
  const std::string csrf = Harness::csrf_in(page->body);
  auto login = c.Post("/auth/login", {{"Cookie", cookies}},
                      "name=ada%00anything&password=correct+horse&port=8080&state=1&csrf=" + csrf,
                      "application/x-www-form-urlencoded");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 401);
  EXPECT_FALSE(h.store->user_by_name("ada\0anything"s).value().has_value());
  // Bytes that are not text are a wrong name too, never a store error.
  for (const char* name : {"ada%FF", "%C3%28", "ada%0Aadmin"}) {
    auto odd = c.Post("/auth/login", {{"Cookie", cookies}},
                      std::string("name=") + name + "&password=correct+horse&port=8080&state=1&csrf=" + csrf,
                      "application/x-www-form-urlencoded");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->status, 401) << name;
  }
}

// The body that once took the service down, through the real server: a 400
// before the token is looked at, and the service still answers after it.
TEST_P(BadInput, DeepNestingIsAnsweredWith400) {
  Harness h(ms_of("2026-12-15T12:00:00.000Z"), {}, GetParam());
  h.add_user("ada");
  const std::string token = h.access_token("ada");
  for (const std::string& args : {nested_arrays(60'000), nested_objects(60'000)}) {
    auto deep = h.client().Post("/api/query", R"({"path":"users:me","args":)" + args + "}", "application/json");
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->status, 400);
    EXPECT_EQ(deep->body, "The request is nested deeper than 64 levels.");
  }
  EXPECT_EQ(h.call("query", token, Json{{"path", "users:me"}, {"args", Json::object()}})->status, 200);
}

INSTANTIATE_TEST_SUITE_P(Engines, BadInput, ::testing::Values(Engine::kSqlite, Engine::kPostgres), engine_name);

class Sums : public ::testing::TestWithParam<Engine> {};

UsageRecord tokens_at(const std::string& id, const char* ts, std::uint64_t tokens) {
  UsageRecord r;
  r.id = id;
  r.ts_ms = ms_of(ts);
  r.model = "gpt-5";
  r.repository = "repo";
  r.input = tokens;
  return r;
}

// Each record is at most 2^53; many of them in one hour or one day may not
// carry a sum past it, on either engine, and a refused batch leaves the
// sums as they were.
TEST_P(Sums, ABatchThatWouldCarryASumPast2To53IsRefused) {
  brindlewick::testing::TempHome home;
  auto store = fresh_store(GetParam(), home.path());
  const std::int64_t user = store->add_user("ada", "hash", 1).value();
  const CollectorInfo laptop{"c_1", "laptop", "codex", "Codex"};
  constexpr std::uint64_t kMax = 1ull << 53;
  auto total = [&] {
    std::uint64_t sum = 0;
    const auto hours = store->hour_totals(user, HourRange{0, 1LL << 40, std::nullopt}).value();
    for (const auto& h : hours) sum += h.tokens;
    return sum;
  };
  // The hour of 10:00 on the 15th is full; half of the 17th is used.
  ASSERT_TRUE(store->ingest(user, laptop, {tokens_at("a", "2026-12-15T10:00:00.000Z", kMax - 1)}).has_value());
  ASSERT_TRUE(store->ingest(user, laptop, {tokens_at("b", "2026-12-15T10:30:00.000Z", 1)}).has_value());
  ASSERT_TRUE(store->ingest(user, laptop, {tokens_at("c", "2026-12-17T01:00:00.000Z", kMax / 2)}).has_value());
  const std::uint64_t before = kMax + kMax / 2;
  ASSERT_EQ(total(), before);

  std::vector<UsageRecord> many;
  for (int i = 0; i < 500; ++i) many.push_back(tokens_at("m" + std::to_string(i), "2026-12-13T01:00:00.000Z", kMax));
  struct Case {
    const char* name;
    std::vector<UsageRecord> records;
  };
  const Case cases[] = {
      {"one more in the full hour", {tokens_at("d", "2026-12-15T10:59:00.000Z", 1)}},
      {"the day's sums, each hour within", {tokens_at("e", "2026-12-17T05:00:00.000Z", kMax / 2 + 1)}},
      {"within one batch",
       {tokens_at("f", "2026-12-14T01:00:00.000Z", kMax), tokens_at("g", "2026-12-14T01:00:00.000Z", 1)}},
      {"500 records of 2^53 in one hour", many},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = store->ingest(user, laptop, c.records);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(is_refused_batch(refused.error())) << refused.error();
    EXPECT_FALSE(is_storage_full(refused.error()));
    EXPECT_EQ(total(), before);
  }
  // Another day still has room; a changed record is judged by its new figure.
  ASSERT_TRUE(store->ingest(user, laptop, {tokens_at("h", "2026-12-16T10:00:00.000Z", kMax)}).has_value());
  ASSERT_TRUE(store->ingest(user, laptop, {tokens_at("a", "2026-12-15T10:00:00.000Z", 5)}).has_value());
  EXPECT_EQ(total(), 6 + kMax / 2 + kMax);
}

INSTANTIATE_TEST_SUITE_P(Engines, Sums, ::testing::Values(Engine::kSqlite, Engine::kPostgres), engine_name);

// A disk with no room: the write fails as storage full, not as a database
// that cannot be reached, and health() says so until a batch fits again.
TEST(StorageFull, AFullDatabaseIsToldApartAndShownByHealth) {
  brindlewick::testing::TempHome home;
  sql::WalLimits limits;
  limits.max_pages = 40;
  auto store = open_sqlite_store(home.path() / "service.db", limits).value();
  const std::int64_t user = store->add_user("ada", "hash", 1).value();
  EXPECT_TRUE(store->health().has_value());
  Result<IngestCounts> last = IngestCounts{};
  for (int b = 0; b < 200 && last; ++b) {
    std::vector<UsageRecord> records;
    for (int i = 0; i < 50; ++i) {
      records.push_back(tokens_at("r" + std::to_string(b) + "_" + std::to_string(i), "2026-12-15T10:00:00.000Z", 1));
      records.back().repository = std::string(200, 'a' + static_cast<char>(b % 26)) + std::to_string(i);
    }
    last = store->ingest(user, {"c_1", "laptop", "codex", "Codex"}, records);
  }
  ASSERT_FALSE(last.has_value()) << "the page limit was never reached";
  EXPECT_TRUE(is_storage_full(last.error())) << last.error();
  const auto health = store->health();
  ASSERT_FALSE(health.has_value());
  EXPECT_TRUE(is_storage_full(health.error())) << health.error();
  // Small enough to fit in what is left: stored, and health is good again.
  ASSERT_TRUE(
      store->ingest(user, {"c_1", "laptop", "codex", "Codex"}, {tokens_at("r0_0", "2026-12-15T10:00:00.000Z", 1)})
          .has_value());
  EXPECT_TRUE(store->health().has_value());
}

TEST(StorageFull, EngineErrorsOfClass53AndSqliteFullAreMarked) {
  brindlewick::testing::TempHome home;
  sql::WalLimits limits;
  limits.max_pages = 8;
  auto c = sql::open_sqlite(home.path() / "tiny.db", limits);
  c->exec("CREATE TABLE t(v TEXT)");
  try {
    for (int i = 0; i < 100; ++i) c->exec("INSERT INTO t VALUES(randomblob(3000))");
    FAIL() << "no error";
  } catch (const sql::Error& e) {
    EXPECT_TRUE(e.full);
    EXPECT_FALSE(e.transient);
    EXPECT_TRUE(is_storage_full(e.text)) << e.text;
  }
  auto pg = sql::open_postgres(PgCluster::shared().new_database());
  try {
    pg->exec("DO $$ BEGIN RAISE EXCEPTION USING ERRCODE = 'disk_full', MESSAGE = 'could not extend file'; END $$");
    FAIL() << "no error";
  } catch (const sql::Error& e) {
    EXPECT_TRUE(e.full);
    EXPECT_TRUE(is_storage_full(e.text)) << e.text;
  }
  try {
    pg->exec("SELECT 1/0");
    FAIL() << "no error";
  } catch (const sql::Error& e) {
    EXPECT_FALSE(e.full);
    EXPECT_FALSE(is_storage_full(e.text)) << e.text;
  }
}

// Password hashes live in the database: nobody but its owner reads its
// folder or its files, whatever the umask, and old files are tightened.
TEST(DatabaseFiles, AreTheOwnersAloneWhateverTheUmask) {
  brindlewick::testing::TempHome home;
  const mode_t was = ::umask(022);
  const auto folder = home.path() / "data";
  {
    auto store = open_sqlite_store(folder / "service.db").value();
    ASSERT_TRUE(store->add_user("ada", "hash", 1).has_value());
    EXPECT_EQ(brindlewick::testing::file_mode(folder), 0700u);
    for (const char* name : {"service.db", "service.db-wal", "service.db-shm"}) {
      ASSERT_TRUE(std::filesystem::exists(folder / name)) << name;
      EXPECT_EQ(brindlewick::testing::file_mode(folder / name), 0600u) << name;
    }
  }
  // As an older version left them: a folder of someone's choosing is left
  // as it is, the files are tightened.
  ::chmod(folder.c_str(), 0755);
  for (const char* name : {"service.db-wal", "service.db-shm"})
    if (!std::filesystem::exists(folder / name)) brindlewick::testing::write_file(folder / name, "");
  for (const char* name : {"service.db", "service.db-wal", "service.db-shm"}) ::chmod((folder / name).c_str(), 0644);
  {
    auto store = open_sqlite_store(folder / "service.db").value();
    EXPECT_TRUE(store->user_by_name("ada").value().has_value());
    EXPECT_EQ(brindlewick::testing::file_mode(folder), 0755u);
    for (const char* name : {"service.db", "service.db-wal", "service.db-shm"})
      EXPECT_EQ(brindlewick::testing::file_mode(folder / name), 0600u) << name;
  }
  ::umask(was);
}

// Sources and device labels stored before input was checked print escaped;
// new ones with control characters are refused.
TEST(AdminListings, ControlCharactersPrintEscapedAndAreRefusedAtInput) {
  brindlewick::testing::TempHome home;
  init_secrets();
  auto store = fresh_store(Engine::kSqlite, home.path());
  Accounts accounts(*store, [] { return ms_of("2026-12-15T12:00:00.000Z"); });
  ASSERT_TRUE(accounts.add_user("ada", "correct horse").has_value());
  auto run = [&](std::vector<std::string> args) {
    std::ostringstream out, err;
    const int status = run_admin(accounts, args, [](const std::string&) { return std::nullopt; }, out, err);
    return std::tuple{status, out.str(), err.str()};
  };
  const std::string wipe = "Co\x1b[2J\rdex\0"s;
  auto [added, out, err] = run({"token", "add", "ada", "--source", wipe});
  EXPECT_EQ(added, 1);
  EXPECT_EQ(err, "brindlewick-service: the source holds a NUL byte\n");
  EXPECT_TRUE(store->upload_tokens().value().empty());

  ASSERT_TRUE(store->add_upload_token(1, "Co\x1b[2J\rdex", "hash", 1).has_value());
  SessionRow device;
  device.user_id = 1;
  device.kind = SessionKind::kDevice;
  device.label = "approved from 203.0.113.9\x1b]0;owned\x07";
  ASSERT_TRUE(store->add_session(device, "session hash").has_value());
  auto [listed, tokens, e1] = run({"token", "list"});
  EXPECT_EQ(listed, 0);
  EXPECT_NE(tokens.find("\tCo\\x1B[2J\\x0Ddex\t"), std::string::npos) << tokens;
  auto [shown, devices, e2] = run({"device", "list"});
  EXPECT_EQ(shown, 0);
  EXPECT_NE(devices.find("\tapproved from 203.0.113.9\\x1B]0;owned\\x07\n"), std::string::npos) << devices;
  for (const std::string& printed : {tokens, devices})
    for (char ch : printed) EXPECT_TRUE(ch == '\n' || ch == '\t' || static_cast<unsigned char>(ch) >= 0x20) << printed;
}

}  // namespace
}  // namespace brindlewick::service::testing
