// The `limits` member of the statistics: the Codex plan's windows as last
// logged, and the Claude Code block in progress, read from fixture logs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "support/temp_home.h"
#include "varnel/base/clock.h"
#include "varnel/report/stats.h"

namespace varnel::testing {
namespace {

using brindlewick::testing::TempHome;
namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

std::int64_t ms(const char* ts) { return *parse_timestamp_ms(ts); }

// A token_count event; `info` null unless figures are given.
std::string codex_limits_row(const std::string& ts, const J& rate_limits, const Figures* total = nullptr) {
  J payload{{"type", "token_count"}, {"info", nullptr}};
  if (total) {
    J f{{"input_tokens", total->in},
        {"cached_input_tokens", total->cached},
        {"output_tokens", total->out},
        {"reasoning_output_tokens", total->reasoning},
        {"total_tokens", total->in + total->out}};
    payload["info"] = J{{"total_token_usage", f}, {"last_token_usage", f}};
  }
  if (!rate_limits.is_discarded()) payload["rate_limits"] = rate_limits;
  return J{{"timestamp", ts}, {"type", "event_msg"}, {"payload", payload}}.dump();
}

J window(double used, int minutes, std::int64_t resets_at) {
  return J{{"used_percent", used}, {"window_minutes", minutes}, {"resets_at", resets_at}};
}

fs::path rollout(const Source& s, const std::string& uuid_tail) {
  return s.root / "sessions/2026/12/18" /
         ("rollout-2026-12-18T08-00-00-00000000-0000-0000-0000-" + uuid_tail + ".jsonl");
}

// Scans every source (with the cache in `cache` when given) and gives the
// statistics' `limits` at `now`.
J limits_of(const std::vector<Source>& sources, const char* now, const fs::path& cache = {}, const char* zone = "UTC") {
  std::vector<Scan> scans;
  for (const auto& s : sources) scans.push_back(scan(s, cache, false));
  std::vector<SourceUsage> usage;
  for (std::size_t i = 0; i < sources.size(); ++i)
    usage.push_back(
        {&sources[i], &scans[i].data.strings, &scans[i].data.aggregates, &scans[i].data.limits, &scans[i].data.recent});
  RepositoryResolver repos;
  const J j = local_stats(usage, *Zone::named(zone), ms(now), repos, PriceTable::builtin());
  return j["limits"];
}

// One entry of `codex` as the statistics print it.
J win(const char* kind, int minutes, J used, const char* resets, const char* local, bool passed) {
  return J{{"kind", kind},
           {"minutes", minutes},
           {"usedPercent", std::move(used)},
           {"resetsAt", resets ? J(ms(resets)) : J(nullptr)},
           {"resetsLocal", local ? J(local) : J(nullptr)},
           {"observedAt", ms("2026-12-18T09:30:00Z")},
           {"passed", passed}};
}

TEST(Limits, CodexWindowsAsLastLogged) {
  const std::int64_t reset5h = ms("2026-12-18T12:05:00Z") / 1000;
  const std::int64_t reset_week = ms("2026-12-20T09:30:00Z") / 1000;
  const J both{{"primary", window(42.5, 300, reset5h)}, {"secondary", window(7, 10080, reset_week)}};
  const J five_h = win("5h", 300, 42.5, "2026-12-18T12:05:00Z", "2026-12-18T12:05", false);
  const J week = win("week", 10080, 7, "2026-12-20T09:30:00Z", "2026-12-20T09:30", false);
  const Figures usage{1000, 0, 100, 0};
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    const char* now;
    const char* zone;
    J want;
  };
  const Case cases[] = {
      {"info null",
       {codex_limits_row("2026-12-18T09:30:00Z", both)},
       "2026-12-18T10:00:00Z",
       "UTC",
       J::array({five_h, week})},
      {"the resets in the zone of the statistics",
       {codex_limits_row("2026-12-18T09:30:00Z", both)},
       "2026-12-18T10:00:00Z",
       "Asia/Kolkata",
       J::array({win("5h", 300, 42.5, "2026-12-18T12:05:00Z", "2026-12-18T17:35", false),
                 win("week", 10080, 7, "2026-12-20T09:30:00Z", "2026-12-20T15:00", false)})},
      {"a reset that has passed reads 0",
       {codex_limits_row("2026-12-18T09:30:00Z", both)},
       "2026-12-18T12:05:00Z",
       "UTC",
       J::array({win("5h", 300, 0, "2026-12-18T12:05:00Z", "2026-12-18T12:05", true), week})},
      {"the older form: seconds until the reset, from the event's time",
       {codex_limits_row("2026-12-18T09:30:00Z",
                         J{{"primary", {{"used_percent", 12.25}, {"window_minutes", 60}, {"resets_in_seconds", 90}}},
                           {"secondary", nullptr}})},
       "2026-12-18T09:31:00Z",
       "UTC",
       J::array({win("60m", 60, 12.25, "2026-12-18T09:31:30Z", "2026-12-18T09:31", false)})},
      {"no reset time at all",
       {codex_limits_row("2026-12-18T09:30:00Z",
                         J{{"primary", nullptr}, {"secondary", {{"used_percent", 7}, {"window_minutes", 10080}}}})},
       "2026-12-18T10:00:00Z",
       "UTC",
       J::array({win("week", 10080, 7, nullptr, nullptr, false)})},
      // The later event repeats the earlier one's figures: no usage of its own, but newer limits.
      {"an event that repeats its figures",
       {codex_limits_row("2026-12-18T09:00:00Z", J{{"primary", window(1, 300, reset5h)}}, &usage),
        codex_limits_row("2026-12-18T09:30:00Z", both, &usage)},
       "2026-12-18T10:00:00Z",
       "UTC",
       J::array({five_h, week})},
      {"later events without limits leave the last ones",
       {codex_limits_row("2026-12-18T09:30:00Z", both), codex_limits_row("2026-12-18T09:40:00Z", nullptr),
        codex_limits_row("2026-12-18T09:45:00Z", J(J::value_t::discarded)),
        codex_limits_row("2026-12-18T09:50:00Z", J{{"primary", nullptr}, {"secondary", nullptr}}),
        codex_tokens("2026-12-18T09:55:00Z", usage, usage)},
       "2026-12-18T10:00:00Z",
       "UTC",
       J::array({five_h, week})},
      {"none logged",
       {codex_limits_row("2026-12-18T09:30:00Z", nullptr), codex_limits_row("2026-12-18T09:31:00Z", J::object())},
       "2026-12-18T10:00:00Z",
       "UTC",
       J::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const Source codex = codex_source(home.path());
    std::string text;
    for (const auto& r : c.rows) text += r + "\n";
    append_file(rollout(codex, "000000000001"), text);
    const J got = limits_of({codex}, c.now, {}, c.zone);
    EXPECT_EQ(got["codex"], c.want);
    EXPECT_TRUE(got["claude"].is_null());
  }
  // Usage is counted once, whatever the limits did.
  TempHome home;
  const Source codex = codex_source(home.path());
  append_file(rollout(codex, "000000000001"), lines({codex_limits_row("2026-12-18T09:00:00Z", both, &usage),
                                                     codex_limits_row("2026-12-18T09:30:00Z", both, &usage),
                                                     codex_limits_row("2026-12-18T09:40:00Z", both)}));
  EXPECT_EQ(scan(codex).tokens(), 1100u);
}

TEST(Limits, TheLatestEventWinsAcrossFilesAndSources) {
  TempHome home;
  const Source first = codex_source(home.path(), "Codex");
  Source second = codex_source(home.path(), "Codex work");
  second.root = home.path() / ".codex-work";
  const std::int64_t reset = ms("2026-12-18T14:00:00Z") / 1000;
  // Files in path order run against time: the first file holds the newer event.
  append_file(rollout(first, "000000000001"),
              lines({codex_limits_row("2026-12-18T09:20:00Z", J{{"primary", window(30, 300, reset)}})}));
  append_file(rollout(first, "000000000002"),
              lines({codex_limits_row("2026-12-18T09:10:00Z", J{{"primary", window(20, 300, reset)}})}));
  append_file(rollout(second, "000000000003"),
              lines({codex_limits_row("2026-12-18T09:00:00Z", J{{"primary", window(10, 300, reset)}})}));
  auto used = [](const J& limits) { return limits["codex"].at(0)["usedPercent"]; };
  EXPECT_EQ(used(limits_of({first, second}, "2026-12-18T10:00:00Z")), 30);
  EXPECT_EQ(used(limits_of({second, first}, "2026-12-18T10:00:00Z")), 30);
  append_file(rollout(second, "000000000003"),
              lines({codex_limits_row("2026-12-18T09:25:00Z", J{{"primary", window(40, 300, reset)}})}));
  EXPECT_EQ(used(limits_of({first, second}, "2026-12-18T10:00:00Z")), 40);
}

J block(const char* start, const char* end, std::uint64_t tokens, std::uint64_t per_minute, std::uint64_t projected,
        const char* last_at) {
  return J{{"start", ms(start)},      {"end", ms(end)},         {"tokens", tokens},
           {"perMinute", per_minute}, {"projected", projected}, {"lastAt", ms(last_at)}};
}

TEST(Limits, ClaudeBlocks) {
  struct Row {
    const char* ts;
    std::uint64_t tokens;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    const char* now;
    J want;  // null: no block in progress
  };
  const Case cases[] = {
      // (600 + 300) tokens over the last 30 minutes; 210 minutes left.
      {"in progress",
       {{"2026-12-18T09:10:00Z", 1000}, {"2026-12-18T09:50:00Z", 600}, {"2026-12-18T10:20:00Z", 300}},
       "2026-12-18T10:30:00Z",
       block("2026-12-18T09:00:00Z", "2026-12-18T14:00:00Z", 1900, 30, 1900 + 30 * 210, "2026-12-18T10:20:00Z")},
      // The rate over the 10 minutes since the block's first record.
      {"less than 30 minutes of records",
       {{"2026-12-18T09:10:00Z", 500}, {"2026-12-18T09:20:00Z", 700}},
       "2026-12-18T09:30:00Z",
       block("2026-12-18T09:00:00Z", "2026-12-18T14:00:00Z", 1200, 120, 1200 + 120 * 270, "2026-12-18T09:20:00Z")},
      // 289.5 minutes left.
      {"one record: at least a minute",
       {{"2026-12-18T09:10:00Z", 500}},
       "2026-12-18T09:10:30Z",
       block("2026-12-18T09:00:00Z", "2026-12-18T14:00:00Z", 500, 500, 145250, "2026-12-18T09:10:00Z")},
      {"ended", {{"2026-12-18T04:10:00Z", 500}, {"2026-12-18T05:00:00Z", 500}}, "2026-12-18T09:00:00Z", nullptr},
      // 09:10 begins 09:00-14:00, which holds 13:50; 14:10 begins the next at
      // 14:00, twenty minutes after the last record.
      {"chained without a pause",
       {{"2026-12-18T09:10:00Z", 4000},
        {"2026-12-18T13:50:00Z", 3000},
        {"2026-12-18T14:10:00Z", 100},
        {"2026-12-18T14:25:00Z", 200}},
       "2026-12-18T15:00:00Z",
       block("2026-12-18T14:00:00Z", "2026-12-18T19:00:00Z", 300, 20, 300 + 20 * 240, "2026-12-18T14:25:00Z")},
      // 15:30 begins a block at 15:00, not at 14:00 where the one before
      // ended, without a 5-hour pause; it holds 19:59:59 but not 20:00.
      {"a block begins at the first record after the last one ended",
       {{"2026-12-18T09:10:00Z", 1},
        {"2026-12-18T13:50:00Z", 2},
        {"2026-12-18T15:30:00Z", 4},
        {"2026-12-18T19:59:59Z", 8},
        {"2026-12-18T20:00:00Z", 16}},
       "2026-12-18T20:30:00Z",
       block("2026-12-18T20:00:00Z", "2026-12-19T01:00:00Z", 16, 16, 16 + 16 * 270, "2026-12-18T20:00:00Z")},
      // A record dated after now neither begins a block nor joins the one in
      // progress: 09:10 alone, a minute's rate, 240 minutes left.
      {"records after now",
       {{"2026-12-18T09:10:00Z", 1000}, {"2026-12-18T12:00:00Z", 500}},
       "2026-12-18T10:00:00Z",
       block("2026-12-18T09:00:00Z", "2026-12-18T14:00:00Z", 1000, 1000, 1000 + 1000 * 240, "2026-12-18T09:10:00Z")},
      {"only records after now", {{"2026-12-18T20:00:00Z", 500}}, "2026-12-18T10:00:00Z", nullptr},
      {"no records", {}, "2026-12-18T09:00:00Z", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const Source claude_src = claude_source(home.path());
    const Source codex = codex_source(home.path());
    std::string text;
    int n = 0;
    for (const auto& r : c.rows) {
      ++n;
      text +=
          claude({.ts = r.ts, .msg_id = "m" + std::to_string(n), .req_id = "r" + std::to_string(n), .out = r.tokens}) +
          "\n";
    }
    append_file(claude_src.root / "projects/p/s.jsonl", text);
    const J got = limits_of({claude_src, codex}, c.now);
    EXPECT_EQ(got["claude"], c.want);
    EXPECT_EQ(got["codex"], J::array());
  }
}

// The latest response is written again, in another file, with larger figures
// at an earlier time: what was let go of the hours before the first time must
// come back.
TEST(Limits, ALatestRecordReplacedByAnEarlierOne) {
  TempHome home;
  const Source src = claude_source(home.path());
  const fs::path cache = home.path() / ".varnel/cache";
  append_file(src.root / "projects/p/a.jsonl",
              lines({claude({.ts = "2026-12-18T12:00:00Z", .msg_id = "a", .req_id = "a", .out = 5})}));
  limits_of({src}, "2026-12-18T09:00:00Z", cache);
  append_file(src.root / "projects/p/b.jsonl",
              lines({claude({.ts = "2026-12-18T05:40:00Z", .msg_id = "b", .req_id = "b", .out = 300}),
                     claude({.ts = "2026-12-18T06:00:00Z", .msg_id = "a", .req_id = "a", .out = 600})}));
  // 900 tokens over the 20 minutes since 05:40.
  const J want = block("2026-12-18T05:00:00Z", "2026-12-18T10:00:00Z", 900, 45, 900 + 45 * 60, "2026-12-18T06:00:00Z");
  for (const char* how : {"added to the cache", "no cache", "cached"}) {
    SCOPED_TRACE(how);
    EXPECT_EQ(limits_of({src}, "2026-12-18T09:00:00Z", how == std::string("no cache") ? fs::path() : cache)["claude"],
              want);
  }
}

TEST(Limits, ACachedRunAgreesWithAFullRead) {
  TempHome home;
  const Source claude_src = claude_source(home.path());
  const Source codex = codex_source(home.path());
  const fs::path cache = home.path() / ".varnel/cache";
  const fs::path claude_log = claude_src.root / "projects/p/s.jsonl";
  const fs::path codex_log = rollout(codex, "000000000001");
  const std::int64_t reset = ms("2026-12-18T14:00:00Z") / 1000;
  const Figures f1{1000, 0, 10, 0}, f2{2000, 0, 20, 0};
  // Old records outside any block the cache keeps, then a block.
  std::string text;
  for (int i = 0; i < 40; ++i)
    text += claude({.ts = format_timestamp_ms(ms("2026-12-10T08:00:00Z") + i * 600000LL),
                    .msg_id = "old" + std::to_string(i),
                    .out = 10}) +
            "\n";
  append_file(claude_log, text + lines({claude({.ts = "2026-12-18T09:10:00Z", .msg_id = "x", .out = 100})}));
  append_file(codex_log,
              lines({codex_limits_row("2026-12-18T09:00:00Z", J{{"primary", window(10, 300, reset)}}, &f1)}));
  const std::vector<Source> both = {claude_src, codex};
  struct Step {
    const char* name;
    std::string claude_rows, codex_rows;
  };
  const Step steps[] = {
      {"first run", "", ""},
      {"nothing new", "", ""},
      {"appended: the block grows, newer limits without usage",
       lines({claude({.ts = "2026-12-18T09:40:00Z", .msg_id = "y", .out = 50}),
              claude({.ts = "2026-12-18T09:45:00Z", .msg_id = "x", .out = 400})}),
       lines({codex_limits_row("2026-12-18T09:30:00Z", J{{"primary", window(25, 300, reset)}}, &f1),
              codex_limits_row("2026-12-18T09:35:00Z", J{{"primary", window(30.5, 300, reset)}})})},
      {"nothing new again", "", ""},
      {"usage without limits", "", lines({codex_tokens("2026-12-18T09:50:00Z", f2, f1)})},
      {"a new block", lines({claude({.ts = "2026-12-18T14:05:00Z", .msg_id = "z", .out = 70})}),
       lines({codex_limits_row("2026-12-18T14:06:00Z", J{{"primary", window(2, 300, reset + 18000)}}, &f2)})},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (!s.claude_rows.empty()) append_file(claude_log, s.claude_rows);
    if (!s.codex_rows.empty()) append_file(codex_log, s.codex_rows);
    for (const char* now : {"2026-12-18T10:00:00Z", "2026-12-18T14:30:00Z"}) {
      const J warm = limits_of(both, now, cache);
      const J cold = limits_of(both, now);
      EXPECT_EQ(warm, cold) << now;
      EXPECT_FALSE(cold["codex"].empty());
    }
  }
  EXPECT_EQ(limits_of(both, "2026-12-18T14:30:00Z", cache)["claude"]["tokens"], 70);
  EXPECT_EQ(limits_of(both, "2026-12-18T14:30:00Z", cache)["codex"][0]["usedPercent"], 2);
}

// Claude Code's own windows, as `varnel statusline` recorded them: shaped as
// Codex's, beside them.
TEST(Limits, ClaudeWindowsAsTheStatusLineRecordedThem) {
  ClaudeWindows both;
  both.observed_ms = ms("2026-12-18T09:30:00Z");
  both.five_hour = {true, 42.5, ms("2026-12-18T12:05:00Z"), true};
  both.seven_day = {true, 7, ms("2026-12-20T09:30:00Z"), true};
  ClaudeWindows week_only = both;
  week_only.five_hour = {};
  ClaudeWindows no_reset = both;
  no_reset.seven_day.has_resets = false;
  const J five_h = win("5h", 300, 42.5, "2026-12-18T12:05:00Z", "2026-12-18T12:05", false);
  const J week = win("week", 10080, 7, "2026-12-20T09:30:00Z", "2026-12-20T09:30", false);
  struct Case {
    const char* name;
    std::optional<ClaudeWindows> recorded;
    const char* now;
    const char* zone;
    J want;
  };
  const Case cases[] = {
      {"fresh", both, "2026-12-18T10:00:00Z", "UTC", J::array({five_h, week})},
      {"the resets in the zone of the statistics", both, "2026-12-18T10:00:00Z", "Asia/Kolkata",
       J::array({win("5h", 300, 42.5, "2026-12-18T12:05:00Z", "2026-12-18T17:35", false),
                 win("week", 10080, 7, "2026-12-20T09:30:00Z", "2026-12-20T15:00", false)})},
      {"a reset that has passed reads 0", both, "2026-12-18T12:05:00Z", "UTC",
       J::array({win("5h", 300, 0, "2026-12-18T12:05:00Z", "2026-12-18T12:05", true), week})},
      {"both passed", both, "2026-12-21T00:00:00Z", "UTC",
       J::array({win("5h", 300, 0, "2026-12-18T12:05:00Z", "2026-12-18T12:05", true),
                 win("week", 10080, 0, "2026-12-20T09:30:00Z", "2026-12-20T09:30", true)})},
      {"one window only", week_only, "2026-12-18T10:00:00Z", "UTC", J::array({week})},
      {"no reset time", no_reset, "2026-12-18T10:00:00Z", "UTC",
       J::array({five_h, win("week", 10080, 7, nullptr, nullptr, false)})},
      {"none recorded", std::nullopt, "2026-12-18T10:00:00Z", "UTC", J::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const Source codex = codex_source(home.path());
    const StringPool strings;
    const std::vector<Aggregate> none;
    RepositoryResolver repos;
    const J j = local_stats({SourceUsage{&codex, &strings, &none, nullptr, nullptr}}, *Zone::named(c.zone), ms(c.now),
                            repos, PriceTable::builtin(), c.recorded);
    EXPECT_EQ(j["limits"]["claudeWindows"], c.want);
    EXPECT_EQ(j["limits"]["codex"], J::array());
  }
  // The record on disk is what the statistics show.
  TempHome home;
  ASSERT_TRUE(record_claude_windows(home.path(), both));
  const auto loaded = load_claude_windows(home.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->observed_ms, both.observed_ms);
  EXPECT_EQ(loaded->five_hour.used_percent, 42.5);
  EXPECT_EQ(loaded->seven_day.resets_ms, both.seven_day.resets_ms);
}

}  // namespace
}  // namespace varnel::testing
