// The built `varnel`, run as the app and people run it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/process.h"
#include "base/unique_fd.h"
#include "fake_endpoint.h"
#include "fixtures.h"
#include "support/temp_home.h"
#include "varnel/base/clock.h"
#include "varnel/cache/history.h"
#include "varnel/cli/doctor.h"
#include "varnel/logs/reader.h"
#include "varnel/report/stats.h"

namespace varnel::testing {
namespace {

using brindlewick::testing::TempHome;
using brindlewick::testing::write_file;
namespace fs = std::filesystem;

// Starts the built program and waits for it, for at most thirty seconds. The child takes its
// environment from this process, which is how the tests below steer it with HOME, TZ and the
// profile variables. If there is no result the test is marked as failed and an empty output comes
// back, so callers can go on reading fields. EXPECT is needed here: ASSERT returns without a value
// and would not compile in a function that returns one.
brindlewick::ProcessOutput run(std::vector<std::string> args) {
  auto r = brindlewick::run_process(VARNEL_BIN, args, std::chrono::seconds(30));
  EXPECT_TRUE(r.has_value());
  return r ? *r : brindlewick::ProcessOutput{};
}

// A positive argument gives a time in the past and a negative one a time ahead: now_stamp(60) is a
// minute ago, now_stamp(-3600) an hour from now. Multiplying by 1000LL keeps the sum in 64 bits.
std::string now_stamp(int minus_seconds = 0) {
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return format_timestamp_ms(now - minus_seconds * 1000LL);
}

// Each row is run once and checked for its exit code: 0 for help and version, 2 for a command line
// that cannot be understood.
TEST(Cli, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    // An empty string here, or in err_has, checks nothing, because find("") succeeds at position 0
    // on whatever was printed.
    const char* out_has;
    const char* err_has;
  };
  const Case cases[] = {
      {{"--help"}, 0, "varnel stats", ""},
      {{"-h"}, 0, "varnel sync", ""},
      {{"--help"}, 0, R"("varnel statusline"}} in ~/.claude/settings.json)", ""},
      {{"--version"}, 0, "varnel 20", ""},
      {{}, 2, "", "which command?"},
      {{"stat"}, 2, "", "unknown command \"stat\""},
      {{"stats", "--frobnicate"}, 2, "", "unknown option --frobnicate"},
      {{"stats", "--since", "2025-01-01"}, 2, "", "--since and --until belong to 'varnel daily'"},
      {{"daily", "--since", "June"}, 2, "", "YYYY-MM-DD"},
      {{"stats", "extra"}, 2, "", "unexpected argument"},
  };
  TempHome home;
  for (const auto& c : cases) {
    // The row without arguments needs its own label: taking element 0 of an empty vector is
    // undefined.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    const auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
  }
  // The help names every tool a source may be, and the folder it is found in.
  const std::string help = run({"--help"}).out;
  // Going through assistants() instead of a list written here makes a newly added tool fail this
  // test until the help names it. The quotes are part of the search, so a tool's name that only
  // appears inside a longer word or a path does not pass.
  for (const Assistant* a : assistants()) {
    EXPECT_NE(help.find("\"" + std::string(a->tool) + "\""), std::string::npos) << a->tool;
    EXPECT_NE(help.find(std::string(a->dir)), std::string::npos) << a->dir;
  }
}

// Two sources are configured, one with a log and one whose folder does not exist. The run may
// write the cache and today.json, but state.json must not appear.
TEST(Cli, StatsPrintsLocalStatsAndNeverWritesState) {
  TempHome home;
  write_file(home.data_dir() / "config.json",
             R"({"endpoint":"","sources":[{"name":"Mine","tool":"claude_code","dir":"~/logs/claude","token":""},
                 {"name":"Codex","tool":"codex","dir":"~/.codex","token":""}]})");
  // This path has to agree with the dir "~/logs/claude" in the configuration above, where ~ stands
  // for the temporary home.
  append_file(home.path() / "logs/claude/projects/p/s.jsonl",
              lines({claude({.ts = now_stamp(60), .msg_id = "a", .in = 100, .out = 23}),
                     claude({.ts = now_stamp(30), .msg_id = "b", .in = 1, .out = 1})}));
  const auto r = run({"stats"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto j = nlohmann::json::parse(r.out);
  // The minute just past may be yesterday, right after midnight.
  const std::uint64_t today = j["today"]["tokens"];
  // 125 is 100 + 23 + 1 + 1, with both records today. If midnight fell between the two, only the
  // later one is left, 1 + 1 = 2. If it fell after both, today has 0. A fixed figure would fail
  // now and then around midnight.
  EXPECT_TRUE(today == 125 || today == 2 || today == 0) << today;
  EXPECT_EQ(j["days"].size(), 30u);
  // Unlike today's figure, the total does not depend on where midnight falls.
  EXPECT_EQ(j["total"]["tokens"], 125);
  EXPECT_EQ(j["bySource"][0]["name"], "Mine");
  // A source without a folder is still listed, with zero tokens, so the positions in bySource
  // follow the configuration.
  EXPECT_EQ(j["bySource"][1]["tokens"], 0);
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);  // one line
  EXPECT_FALSE(fs::exists(home.data_dir() / "state.json"));
  EXPECT_TRUE(fs::exists(home.data_dir() / "cache"));
  // Today's figures for the status line, in the zone it counts in.
  const auto summary = nlohmann::json::parse(brindlewick::testing::read_file(home.data_dir() / "today.json"));
  // Compared with what this same run printed, not with 125, so that the check holds around
  // midnight too.
  EXPECT_EQ(summary["tokens"], today);
  EXPECT_EQ(summary["day"], j["days"].back()["day"]);
}

// The limits come from two kinds of log: Codex states its own percentage and reset time in an
// event, while the figures for Claude are worked out from the records' tokens and times.
TEST(Cli, StatsPrintsTheLimits) {
  TempHome home;
  // The stamps are taken once and reused in the expectations; calling now_stamp again later would
  // give other milliseconds.
  const std::string first = now_stamp(90), last = now_stamp(30);
  append_file(home.path() / ".claude/projects/p/s.jsonl",
              lines({claude({.ts = first, .msg_id = "a", .in = 100, .out = 23}),
                     claude({.ts = last, .msg_id = "b", .in = 1, .out = 1})}));
  // The log holds resets_at in whole seconds while the output is in milliseconds. Dividing here
  // drops the milliseconds, so that resets * 1000 below is exactly what should come back.
  const auto resets = *parse_timestamp_ms(now_stamp(-3600)) / 1000;
  // The event has null for info, so it brings limits without any token figures, and null for
  // secondary, so just one window is expected. The date in the path is a fixed one; observedAt is
  // checked against the event's own timestamp.
  append_file(
      home.path() / ".codex/sessions/2026/12/18/rollout-2026-12-18T08-00-00-00000000-0000-0000-0000-000000000001.jsonl",
      nlohmann::json{{"timestamp", last},
                     {"type", "event_msg"},
                     {"payload",
                      {{"type", "token_count"},
                       {"info", nullptr},
                       {"rate_limits",
                        {{"primary", {{"used_percent", 12.5}, {"window_minutes", 300}, {"resets_at", resets}}},
                         {"secondary", nullptr}}}}}}
              .dump() +
          "\n");
  // Both passes use the same home, so the second finds the cache the first left behind. The limits
  // must therefore survive being cached, and not only be found while logs are read.
  for (const char* run_kind : {"cold", "warm"}) {
    SCOPED_TRACE(run_kind);
    const auto r = run({"stats", "--timezone", "UTC"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto limits = nlohmann::json::parse(r.out)["limits"];
    ASSERT_EQ(limits["codex"].size(), 1u) << limits;
    // 12.5 has an exact binary form, so it can be compared with EXPECT_EQ after its way through
    // JSON.
    EXPECT_EQ(limits["codex"][0]["usedPercent"], 12.5);
    EXPECT_EQ(limits["codex"][0]["resetsAt"], resets * 1000);
    // The first 16 characters keep the date, hours and minutes, as in 2025-06-10T12:00. The UTC
    // text matches the local one only because the run was given --timezone UTC.
    EXPECT_EQ(limits["codex"][0]["resetsLocal"], format_timestamp_ms(resets * 1000).substr(0, 16));
    EXPECT_EQ(limits["codex"][0]["observedAt"], *parse_timestamp_ms(last));
    EXPECT_EQ(limits["claude"]["tokens"], 125);
    EXPECT_EQ(limits["claude"]["lastAt"], *parse_timestamp_ms(last));
    // The integer division cuts the time down to the full hour: a first record at 10:59:40 gives a
    // window that starts at 10:00:00, not at the record itself.
    EXPECT_EQ(limits["claude"]["start"], *parse_timestamp_ms(first) / 3600000 * 3600000);
    // 125 tokens in the minute since the first record.
    EXPECT_EQ(limits["claude"]["perMinute"], 125);
    // Nothing in this home has recorded a plan's windows. The key must still be there, as an empty
    // array and not null.
    EXPECT_EQ(limits["claudeWindows"], nlohmann::json::array());
  }
  // Another zone's today is not the status line's.
  EXPECT_FALSE(fs::exists(home.data_dir() / "today.json"));
}

// Lines that cannot be read do not fail the run. They are counted into one note on standard error,
// which leaves standard output as plain JSON.
TEST(Cli, SkippedLinesAreSummarisedOnStandardError) {
  TempHome home;
  append_file(home.path() / ".claude/projects/p/s.jsonl",
              lines({claude({.ts = now_stamp(), .in = 1, .out = 1}), "{broken", "also broken"}));
  const auto r = run({"stats"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "varnel: skipped 2 lines (2 malformed) in 1 file (--verbose lists them)\n");
  const auto v = run({"stats", "--verbose"});
  EXPECT_NE(v.err.find("s.jsonl: 2 malformed lines (first at line 2)"), std::string::npos) << v.err;
  // The same answer from the cache, and the same note.
  const auto again = run({"stats"});
  // The broken lines are not read again when their file comes from the cache, so the cache has to
  // carry their count for this note to stay the same.
  EXPECT_EQ(again.out, r.out);
  EXPECT_EQ(again.err, r.err);
}

TEST(Cli, UnknownTimezoneFallsBackWithAWarning) {
  TempHome home;
  write_file(home.data_dir() / "config.json", R"({"timezone":"Nowhere/Special","sources":[]})");
  const auto r = run({"stats"});
  EXPECT_EQ(r.exit_code, 0);
  // rfind with position 0 can only match at the very start, which makes this a test for a prefix.
  // What follows "using" depends on the machine's own zone and is left open. The same idiom is
  // used in later tests.
  EXPECT_EQ(r.err.rfind("varnel: unknown timezone \"Nowhere/Special\"; using ", 0), 0u) << r.err;
  // The flag is given while config.json still names the unknown zone, so it must win over the
  // file.
  const auto zoned = run({"stats", "--timezone", "Asia/Tokyo"});
  EXPECT_EQ(nlohmann::json::parse(zoned.out)["timezone"], "Asia/Tokyo");
}

// The order under test is: the --timezone flag, config.json, the app's settings, then TZ. An
// unknown zone is reported and the next place in that order is tried. Either of two environment
// variables makes the program read the dev settings file in place of the usual one.
TEST(Cli, TheZoneChosenInTheAppIsReadAfterTheConfiguration) {
  struct Case {
    const char* name;
    const char* config_zone;  // nullptr: none
    const char* prod_file;    // the app's settings files' text; nullptr: absent
    const char* dev_file;
    const char* dev_variable;  // set to select the dev profile
    std::vector<std::string> flags;
    const char* zone;
    // The start of standard error. An empty string is stricter: nothing at all may be printed.
    const char* err;
  };
  const std::string tokyo = R"({"autoSync":true,"intervalMinutes":15,"timezone":"Asia/Tokyo"})";
  const std::string paris = R"({"autoSync":true,"intervalMinutes":15,"timezone":"Europe/Paris"})";
  const std::string mars = R"({"autoSync":true,"intervalMinutes":15,"timezone":"Mars/Olympus"})";
  const std::string none = R"({"autoSync":true,"intervalMinutes":15,"timezone":null})";
  // The rows point into the strings declared above through c_str(), so those strings have to live
  // as long as this table. The row for the dev profile without a file matters most to the order:
  // the usual file says Asia/Tokyo, yet TZ is expected, so a missing dev file does not lead back
  // to the usual one.
  const Case cases[] = {
      {"the app's zone", nullptr, tokyo.c_str(), nullptr, nullptr, {}, "Asia/Tokyo", ""},
      {"config.json first", "America/Denver", tokyo.c_str(), nullptr, nullptr, {}, "America/Denver", ""},
      {"the flag first",
       "America/Denver",
       tokyo.c_str(),
       nullptr,
       nullptr,
       {"--timezone", "Europe/Lisbon"},
       "Europe/Lisbon",
       ""},
      {"no zone chosen: TZ", nullptr, none.c_str(), nullptr, nullptr, {}, "America/New_York", ""},
      {"dev profile by web base", nullptr, tokyo.c_str(), paris.c_str(), "VARNEL_WEB_BASE", {}, "Europe/Paris", ""},
      {"dev profile by backend", nullptr, tokyo.c_str(), paris.c_str(), "VARNEL_CONVEX_URL", {}, "Europe/Paris", ""},
      {"dev profile without a file", nullptr, tokyo.c_str(), nullptr, "VARNEL_WEB_BASE", {}, "America/New_York", ""},
      {"a broken file, as the app", nullptr, "{\"timezone\":", nullptr, nullptr, {}, "America/New_York", ""},
      {"an unknown zone",
       nullptr,
       mars.c_str(),
       nullptr,
       nullptr,
       {},
       "America/New_York",
       "varnel: unknown timezone \"Mars/Olympus\"; using America/New_York from TZ\n"},
      {"an unknown zone in config.json",
       "Nowhere/Special",
       tokyo.c_str(),
       nullptr,
       nullptr,
       {},
       "Asia/Tokyo",
       "varnel: unknown timezone \"Nowhere/Special\"; using Asia/Tokyo from the app's settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each row, so a settings file written for one case cannot be found by the
    // next.
    TempHome home;
    ::setenv("TZ", "America/New_York", 1);
    // The closing brace is left off until the file is written, so that the zone can be added as
    // another member.
    std::string config = R"({"sources":[])";
    if (c.config_zone) config += std::string(R"(,"timezone":")") + c.config_zone + "\"";
    write_file(home.data_dir() / "config.json", config + "}");
    if (c.prod_file) write_file(home.data_dir() / "desktop-settings.json", c.prod_file);
    if (c.dev_file) write_file(home.data_dir() / "desktop-settings-dev.json", c.dev_file);
    if (c.dev_variable) ::setenv(c.dev_variable, "http://127.0.0.1:9", 1);
    std::vector<std::string> args = {"stats"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const auto r = run(args);
    ::unsetenv("TZ");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["timezone"], c.zone);
    // Only as much as the expected text is compared. The last row stops before the place where the
    // path of the settings file would follow, since that differs with each temporary home.
    EXPECT_EQ(r.err.substr(0, std::string(c.err).size()), c.err);
    // An empty expectation is a prefix of anything, so the check above says nothing about these
    // rows and this one is needed.
    if (std::string(c.err).empty()) {
      EXPECT_EQ(r.err, "");
    }
  }
}

// What the app sets upload tokens up for: the sources a sync would read,
// whether their folders exist, and never a token's text.
TEST(Cli, SourcesAreTheOnesASyncWouldRead) {
  TempHome home;
  // Only the Claude folder is made, so that the defaults show one source as present and one as
  // absent.
  fs::create_directories(home.path() / ".claude");
  auto r = run({"sources"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  // The machine's name differs from place to place; all that can be asked is that there is one.
  EXPECT_FALSE(j["machine"].get<std::string>().empty());
  EXPECT_EQ(j["fromFile"], false);
  // A lower bound, because the defaults may list further tools. It is an ASSERT since the next
  // lines index into the array.
  ASSERT_GE(j["sources"].size(), 2u);
  // The whole object is compared, so an additional key, such as one holding the token, would fail
  // too.
  EXPECT_EQ(j["sources"][0], (nlohmann::json{{"name", "Claude Code"},
                                             {"tool", "claude_code"},
                                             {"dir", "~/.claude"},
                                             {"present", true},
                                             {"hasToken", false}}));
  EXPECT_EQ(j["sources"][1]["tool"], "codex");
  EXPECT_EQ(j["sources"][1]["present"], false);

  // The first source pairs the Codex tool with Claude's folder: present is expected to be true, so
  // it speaks of the folder's existence and not of whether the folder suits the tool.
  write_file(home.data_dir() / "config.json",
             R"({"endpoint":"","sources":[{"name":"Mine","tool":"codex","dir":"~/.claude","token":"bwu_secret"},
                 {"name":"Other","tool":"claude_code","dir":"/nowhere","token":""}]})");
  r = run({"sources"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The raw output is searched, not a field of it, so the token would be found under whatever key
  // it appeared.
  EXPECT_EQ(r.out.find("bwu_secret"), std::string::npos);
  j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["fromFile"], true);
  // Exactly two: the file's list replaces the defaults and is not added to them.
  ASSERT_EQ(j["sources"].size(), 2u);
  EXPECT_EQ(j["sources"][0]["hasToken"], true);
  EXPECT_EQ(j["sources"][0]["present"], true);
  EXPECT_EQ(j["sources"][1]["present"], false);
}

// Without an endpoint a sync stops before it records anything. The whole of standard error is
// compared, so an extra line would fail as well.
TEST(Cli, SyncFailsWithOneLine) {
  TempHome home;
  const auto r = run({"sync"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "no endpoint configured\n");
  EXPECT_FALSE(fs::exists(home.data_dir() / "state.json"));
}

// A configuration that is there but cannot be read must not be treated as one that is missing:
// falling back to the defaults would count other sources than the user asked for.
TEST(Cli, ABrokenConfigurationIsAnErrorForEveryCommand) {
  TempHome home;
  const fs::path file = home.data_dir() / "config.json";
  // With a log in a default folder, a run that ignored the broken file would have figures to
  // print, and the check for empty output would catch it.
  append_file(home.path() / ".claude/projects/p/s.jsonl", lines({claude({.ts = now_stamp(), .in = 1, .out = 1})}));
  // The first file holds the byte 0xff, which cannot occur in UTF-8. The second has a comma before
  // the closing bracket: the text up to and including that comma is 86 characters, so the parser
  // stops at the bracket in column 87. Changing the text means counting that column again.
  const std::pair<std::string, std::string> files[] = {
      {"{\"sources\":[{\"name\":\"W\xff\"}]}", "cannot read " + file.string() + ": stream did not contain valid UTF-8"},
      {R"({"endpoint":"http://127.0.0.1:1/ingest","sources":[{"tool":"claude_code","token":"t"},]})",
       file.string() + " is not valid JSON: syntax error while parsing value - unexpected ']'; expected '[', '{', "
                       "or a literal at line 1 column 87"},
  };
  for (const auto& [text, error] : files) {
    write_file(file, text);
    for (const char* command : {"stats", "daily", "sync"}) {
      SCOPED_TRACE(std::string(command) + " " + error);
      const auto r = run({command});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, error + "\n");
      EXPECT_EQ(r.out, "");
    }
  }
  // Checked after the loops, so it covers the failed syncs with both files.
  EXPECT_FALSE(fs::exists(home.data_dir() / "state.json"));
}

// An unusable cache costs time but changes no figures, so the run succeeds and speaks of it only
// with --verbose.
TEST(Cli, ACacheThatCannotBeUsedIsNamedWhenAsked) {
  TempHome home;
  append_file(home.path() / ".claude/projects/p/s.jsonl", lines({claude({.ts = now_stamp(), .in = 1, .out = 1})}));
  // A second source, so that two logs are read while the cache is unusable. The exact comparison
  // below then also shows that the warning is given once and not for each source.
  append_file(home.path() / ".codex/sessions/2025/06/10/rollout-2025-06-10T09-00-00-s.jsonl",
              lines({codex_meta("s", "/w")}));
  // A plain file under the folder's name makes creating the folder fail with "File exists",
  // whatever rights the user running the test has.
  write_file(home.data_dir() / "cache", "a file where the folder should be");
  const auto quiet = run({"stats"});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.err, "");
  const auto verbose = run({"stats", "--verbose"});
  EXPECT_EQ(verbose.exit_code, 0);
  EXPECT_EQ(verbose.err, "varnel: cannot use the cache folder " + (home.data_dir() / "cache").string() +
                             ": File exists (os error 17); every run reads all logs again\n");
  EXPECT_EQ(verbose.out, quiet.out);
}

// TempHome is there to be undone: HOME is removed again before the run, and the program must stop
// with its one line instead of looking for logs somewhere else.
TEST(Cli, NoHome) {
  TempHome home;
  ::unsetenv("HOME");
  const auto r = run({"stats"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "no HOME\n");
}

TEST(Cli, DailyShowsTheComponentsAndTheServicePrices) {
  TempHome home;
  append_file(
      home.path() / ".claude/projects/p/s.jsonl",
      lines({claude({.ts = "2025-06-10T10:00:00Z",
                     .msg_id = "a",
                     .in = 1000,
                     .out = 2000,
                     .cache_write = 4000,
                     .cache_read = 100000,
                     .model = "claude-sonnet-4-5-20250929"}),
             claude({.ts = "2025-06-10T11:00:00Z", .msg_id = "b", .in = 7, .out = 3, .model = "house-model"})}));
  // The same id goes into the file name and into the session's first line, so the two agree.
  const std::string session = "0199a000-0000-7000-8000-00000000000a";
  // Codex counts cached tokens inside its input and reasoning inside its output. From 5000 input
  // with 1000 cached, 4000 fresh input and 1000 cache read are expected; of the 300 output, 100
  // are reasoning, shown separately but not added again.
  append_file(home.path() / (".codex/sessions/2025/06/10/rollout-2025-06-10T09-00-00-" + session + ".jsonl"),
              lines({codex_meta(session, "/w/api"), codex_turn("gpt-5"),
                     codex_tokens("2025-06-10T09:01:00Z", {5000, 1000, 300, 100}, {5000, 1000, 300, 100})}));
  // The account service's own table, as it is compiled in.
  const auto& prices = PriceTable::builtin();
  // The figures are in the order input, output, cache write, cache read. The id here has no date,
  // while the log's model name ends in one; both must come to the same price.
  const double claude_cost = prices.cost("claude-sonnet-4-5", {1000, 2000, 4000, 100000});
  const double codex_cost = prices.cost("gpt-5", {4000, 300, 0, 1000});
  // If the built-in table lost one of these models its cost could be zero, and the comparisons
  // below would then agree without showing anything.
  ASSERT_GT(claude_cost, 0);
  ASSERT_GT(codex_cost, 0);

  // Filled by the first pass, which is thus compared with itself. The other two passes must match
  // it byte for byte, so neither the cache nor its absence may change a digit or the order of the
  // output.
  std::string first_out;
  for (const char* pass : {"reading the logs", "from the cache", "without the cache"}) {
    SCOPED_TRACE(pass);
    const auto r = run(std::string(pass) == "without the cache"
                           ? std::vector<std::string>{"daily", "--timezone", "UTC", "--no-cache"}
                           : std::vector<std::string>{"daily", "--timezone", "UTC"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    if (first_out.empty()) first_out = r.out;
    EXPECT_EQ(r.out, first_out);
    const auto j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j["days"].size(), 1u);
    const auto& day = j["days"][0];
    EXPECT_EQ(day["input"], 1000 + 7 + 4000);
    EXPECT_EQ(day["output"], 2000 + 3 + 300);
    EXPECT_EQ(day["cacheWrite"], 4000);
    EXPECT_EQ(day["cacheRead"], 100000 + 1000);
    EXPECT_EQ(day["reasoning"], 100);
    // The sum is 112310. The 100 reasoning tokens are missing from it on purpose, as they are
    // already in the 300 of output.
    EXPECT_EQ(day["tokens"], 1000 + 7 + 4000 + 2000 + 3 + 300 + 4000 + 100000 + 1000);
    // The program adds the costs up in its own order, so the last binary digits may differ from
    // this sum.
    EXPECT_NEAR(day["cost"].get<double>(), claude_cost + codex_cost, 1e-6);
    EXPECT_NEAR(j["total"]["cost"].get<double>(), claude_cost + codex_cost, 1e-6);
    EXPECT_EQ(j["bySource"][1]["reasoning"], 100);
    // The model without a price still counts in the tokens above. It adds nothing to the cost and
    // is named here so that the gap can be seen.
    EXPECT_EQ(j["unpricedModels"], nlohmann::json::parse(R"(["house-model"])"));
    EXPECT_EQ(j["pricesAsOf"], prices.as_of());
  }
}

// ~/.varnel/prices.json adds models to the built-in table and replaces
// entries of it by id; a file that is wrong stops what shows costs.
TEST(Cli, PricesOfYourOwn) {
  TempHome home;
  append_file(
      home.path() / ".claude/projects/p/s.jsonl",
      lines({claude({.ts = "2025-06-10T10:00:00Z",
                     .msg_id = "a",
                     .in = 1000,
                     .out = 2000,
                     .model = "claude-sonnet-4-5-20250929"}),
             claude({.ts = "2025-06-10T11:00:00Z", .msg_id = "b", .in = 3000, .out = 500, .model = "house-model"}),
             claude({.ts = "2025-06-10T12:00:00Z", .msg_id = "c", .in = 7, .out = 3, .model = "other-model"})}));
  const fs::path file = home.data_dir() / "prices.json";
  // Runs the command and returns its parsed output. It also requires an empty standard error, so a
  // prices.json that is in order must not cause any warning.
  auto daily = [] {
    const auto r = run({"daily", "--timezone", "UTC"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return nlohmann::json::parse(r.out);
  };
  // A run before the file exists, which gives the unpriced models and the date to compare with
  // later. It also leaves a cache behind, so the new prices must take effect on records already
  // cached.
  const auto builtin = daily();
  EXPECT_EQ(builtin["unpricedModels"], nlohmann::json::parse(R"(["house-model","other-model"])"));

  write_file(file, R"({"asOf":"2025-06-01","models":[
      {"id":"house-model","pretty":"House","input":2,"output":10,"cacheWrite":2.5,"cacheRead":0.2},
      {"id":"claude-sonnet-4-5","pretty":"Sonnet, our rate","input":1,"output":5,"cacheWrite":1.25,"cacheRead":0.1}]})");
  const auto own = daily();
  // house-model: 3000*2 + 500*10 = 11000 → $0.011; claude-sonnet-4-5 at its new rates:
  // 1000*1 + 2000*5 = 11000 → $0.011.
  EXPECT_EQ(own["unpricedModels"], nlohmann::json::parse(R"(["other-model"])"));
  // The output keeps the model's name as logged, with its date, although the price was set for the
  // id without it; hence the longer key below.
  std::map<std::string, double> cost;
  for (const auto& m : own["byModel"]) cost[m["model"]] = m["cost"].get<double>();
  EXPECT_DOUBLE_EQ(cost["house-model"], 0.011);
  EXPECT_DOUBLE_EQ(cost["claude-sonnet-4-5-20250929"], 0.011);
  EXPECT_DOUBLE_EQ(own["total"]["cost"].get<double>(), 0.022);
  EXPECT_EQ(own["pricesAsOf"], builtin["pricesAsOf"]);  // the built-in table's date

  // Only the start of the message is given for the first file, because the JSON parser's own words
  // follow it. The second shows that a message names the model by its place, counted from 1, by
  // its id and by the field at fault.
  const std::pair<std::string, std::string> broken[] = {
      {"{", file.string() + ": price table is not valid JSON: "},
      {R"({"models":[{"id":"x","pretty":"X","input":-1,"output":1,"cacheWrite":1,"cacheRead":1}]})",
       file.string() + R"(: price table: model 1 (x): "input" must be a price of zero or more, not -1)"},
  };
  for (const auto& [text, error] : broken) {
    write_file(file, text);
    for (const char* command : {"stats", "daily"}) {
      SCOPED_TRACE(std::string(command) + " " + text);
      const auto r = run({command});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err.rfind(error, 0), 0u) << r.err;
      // One line break in all, so the message is a single line even when it carries the parser's
      // text.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(r.out, "");
    }
    // A sync prices nothing: it goes on, here to the missing endpoint.
    EXPECT_EQ(run({"sync"}).err, "no endpoint configured\n");
  }
}

// The sums in the cache were split by the tiers of the prices in use: other
// tiers in prices.json between two runs give the cost at the new tiers.
TEST(Cli, OtherTiersBetweenRunsChangeTheCost) {
  TempHome home;
  // Input side 10000 + 140000 = 150000.
  append_file(
      home.path() / ".claude/projects/p/s.jsonl",
      lines({claude(
          {.ts = "2025-06-10T10:00:00Z", .in = 10000, .out = 1000, .cache_read = 140000, .model = "house-model"})}));
  // Writes the same model with another threshold. The rates stay the same, so a changed cost can
  // only come from the tier chosen.
  auto prices_above = [&](std::uint64_t above) {
    write_file(home.data_dir() / "prices.json",
               R"({"models":[{"id":"house-model","pretty":"House","input":1,"output":2,"cacheWrite":3,"cacheRead":0.5,
                   "longContext":{"above":)" +
                   std::to_string(above) + R"(,"input":2,"output":4,"cacheWrite":6,"cacheRead":1}}]})");
  };
  // Long: 10000*2 + 1000*4 + 140000*1 = 164000 → $0.164. Base: 10000*1 + 1000*2 + 140000*0.5 = 82000 → $0.082.
  const std::pair<std::uint64_t, double> steps[] = {{100000, 0.164}, {200000, 0.082}, {149999, 0.164}, {150000, 0.082}};
  // Each step expects the other tier than the step before, so sums kept from the previous run
  // would give the wrong cost. The last two steps fix the boundary: an input side of 150000 is
  // above 149999 but not above 150000, so the comparison is a strict one.
  for (const auto& [above, want] : steps) {
    SCOPED_TRACE(above);
    prices_above(above);
    // The run that uses the cache comes first, straight after the prices changed, when what is
    // cached still follows the old threshold. The run without it then confirms the figure from the
    // logs.
    for (const char* cache : {"", "--no-cache"}) {
      std::vector<std::string> args{"daily", "--timezone", "UTC"};
      // The empty entry is left out altogether; passed on, it would reach the program as an
      // argument of its own.
      if (*cache) args.push_back(cache);
      const auto r = run(args);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_DOUBLE_EQ(nlohmann::json::parse(r.out)["total"]["cost"].get<double>(), want) << cache;
    }
  }
}

TEST(Cli, DoctorSaysWhatItSeesAndSendsNothing) {
  TempHome home;
  FakeEndpoint endpoint;
  // A user name and password go in between the slashes and the host, and a key is added as a query
  // in the configuration. The expected report shows the bare endpoint.url(), so printing any of
  // them would fail the comparison.
  std::string url = endpoint.url();
  url.insert(url.find("//") + 2, "user:s3cret@");
  write_file(home.data_dir() / "config.json",
             R"({"endpoint":")" + url + R"(?key=k3y","timezone":"Asia/Tokyo","sources":[
                 {"name":"Mine","tool":"claude_code","dir":"~/logs/claude","token":"tok"},
                 {"name":"Codex","tool":"codex","dir":"~/.codex","token":""}]})");
  // The broken third line appears in the expected report as a skipped line, yet the exit code must
  // be 0: neither that nor the missing Codex folder counts as a problem.
  append_file(home.path() / "logs/claude/projects/p/s.jsonl",
              lines({claude({.msg_id = "a", .in = 1}), claude({.msg_id = "b", .in = 2}), "{broken"}));
  const auto r = run({"doctor"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string home_dir = home.path().string();
  // Whether the built-in table is old by now is for the test of the age warning to say.
  std::string out = r.out;
  // Removes that line together with the line break in front of it. The search for its end starts
  // at at + 1, since at is itself a line break, and the closing one stays to separate the
  // neighbours.
  if (const auto at = out.find("\nprices: the built-in table is "); at != std::string::npos)
    out.erase(at, out.find('\n', at + 1) - at);
  // The history's files are named by a hash of each source's folder, which is the test's own.
  out = std::regex_replace(out, std::regex("source-[0-9a-f]{16}\\.hist"), "source-H.hist");
  // The report is compared as a whole, so the order of its lines is fixed too, and a line added to
  // the doctor has to be added here.
  EXPECT_EQ(out, "config: " + home_dir +
                     "/.varnel/config.json: read\n"
                     "prices: built-in table of " +
                     PriceTable::builtin().as_of() + "; no " + home_dir +
                     "/.varnel/prices.json\n"
                     "source \"Mine\" (claude_code): " +
                     home_dir +
                     "/logs/claude: 1 log file, 2 records; "
                     "skipped 1 line (1 malformed) in 1 file\n"
                     "source \"Codex\" (codex): " +
                     home_dir +
                     "/.codex: no such folder\n"
                     "unpriced: none; every model seen has a price\n"
                     "cache: " +
                     home_dir +
                     "/.varnel/cache: in use\n"
                     "history \"Mine\": " +
                     home_dir + "/.varnel/history/source-H.hist: 2 records, 2025-06-10 to 2025-06-10, 480 bytes\n" +
                     "history \"Mine\": Claude Code deletes transcripts after 30 days (its default; no "
                     "cleanupPeriodDays in " +
                     home_dir + "/logs/claude/settings.json)\n" + "history \"Codex\": " + home_dir +
                     "/.varnel/history/source-H.hist: none yet\n"
                     "statusline \"Mine\": not set up; to show today's usage in Claude Code and hand varnel its "
                     "plan's 5-hour and weekly windows, put {\"statusLine\": {\"type\": \"command\", \"command\": "
                     "\"varnel statusline\"}} in " +
                     home_dir + "/logs/claude/settings.json\n" + "statusline: no plan windows recorded yet (" +
                     home_dir +
                     "/.varnel/claude-limits.json; Claude Code 2.1.216 or later hands them over, for a plan that "
                     "has them)\n"
                     "endpoint: " +
                     endpoint.url() +
                     ": reached (HTTP 404; nothing was sent)\n"
                     "timezone: Asia/Tokyo, from config.json\n");
  // The report says the endpoint answered with 404, so it was contacted. The list of requests it
  // keeps must be empty all the same.
  EXPECT_TRUE(endpoint.requests().empty());
  EXPECT_EQ(r.err, "");
}

// The doctor's account of the prices: where the table comes from, when it
// is old, a prices.json that cannot be used, and the models without a price.
TEST(Doctor, ThePricesInUse) {
  TempHome home;
  append_file(home.path() / ".claude/projects/p/s.jsonl",
              lines({claude({.msg_id = "a", .in = 1, .model = "house-model"}),
                     claude({.msg_id = "b", .in = 1, .model = "garage-model"})}));
  // The days below are counted from the table's own date, so the test goes on working when the
  // built-in prices are renewed.
  const DayNumber as_of = *parse_day(PriceTable::builtin().as_of());
  const fs::path file = home.data_dir() / "prices.json";
  // Calls the doctor inside this process, where its clock can be set, to noon UTC of the given
  // day. The cast comes before the multiplication because a day number times 86,400,000 does not
  // fit in 32 bits: day 20000 is already 1,728,000,000,000 ms.
  auto doctor = [&](DayNumber today) {
    DoctorOptions o;
    o.home = home.path();
    o.now_ms = static_cast<std::int64_t>(today) * 86'400'000 + 12 * 3'600'000;
    return run_doctor(o);
  };
  // Picks the lines that begin with the given word and a colon, in the order of the report, so
  // that a missing, extra or misplaced line shows up in the comparison.
  auto lines_of = [](const DoctorReport& r, const std::string& what) {
    std::vector<std::string> out;
    for (const auto& l : r.lines)
      if (l.rfind(what + ": ", 0) == 0) out.push_back(l);
    return out;
  };
  const std::string built_in = "prices: built-in table of " + PriceTable::builtin().as_of();

  // 90 days is the last age that passes without a remark; the next step, at 91, gets one.
  const DoctorReport fresh = doctor(as_of + 90);
  EXPECT_FALSE(fresh.problems);
  EXPECT_EQ(lines_of(fresh, "prices"), std::vector<std::string>{built_in + "; no " + file.string()});
  EXPECT_EQ(lines_of(fresh, "unpriced"),
            std::vector<std::string>{"unpriced: garage-model, house-model (their usage costs 0 in stats and daily)"});

  const DoctorReport old = doctor(as_of + 91);
  EXPECT_FALSE(old.problems);  // worth a word, yet nothing fails for it
  EXPECT_EQ(lines_of(old, "prices"),
            (std::vector<std::string>{built_in + "; no " + file.string(),
                                      "prices: the built-in table is 91 days old; costs may be out of date (a newer "
                                      "varnel has newer prices, and " +
                                          file.string() + " can set them)"}));

  write_file(file, R"({"models":[{"id":"house-model","pretty":"H","input":1,"output":1,"cacheWrite":1,"cacheRead":1},
                                  {"id":"garage-model","pretty":"G","input":1,"output":1,"cacheWrite":1,"cacheRead":1}]})");
  // Today is set to the table's own date again, so the line about its age stays out and what is
  // left concerns prices.json only.
  const DoctorReport own = doctor(as_of);
  EXPECT_FALSE(own.problems);
  EXPECT_EQ(lines_of(own, "prices"), std::vector<std::string>{built_in + ", with " + file.string() + " over it"});
  EXPECT_EQ(lines_of(own, "unpriced"), std::vector<std::string>{"unpriced: none; every model seen has a price"});

  // Valid JSON, but without a single model. It is treated as a mistake and not as having nothing
  // to add.
  write_file(file, R"({"models":[]})");
  const DoctorReport broken = doctor(as_of);
  EXPECT_TRUE(broken.problems);
  // The built-in table is still reported after the error, without the words about a file laid over
  // it.
  EXPECT_EQ(lines_of(broken, "prices"),
            (std::vector<std::string>{"prices: " + file.string() +
                                          ": price table: \"models\" lists no models; stats and daily fail until it "
                                          "is put right",
                                      built_in}));
  // Only that there is one such line is checked; its wording is left open for a table that could
  // not be loaded.
  EXPECT_EQ(lines_of(broken, "unpriced").size(), 1u);
}

// What the history keeps, and Claude Code's own clean-up: a warning, never
// a failure, when it deletes transcripts sooner than its default.
TEST(Doctor, TheHistoryAndClaudeCodesCleanUp) {
  TempHome home;
  append_file(
      home.path() / ".claude/projects/p/s.jsonl",
      lines({claude({.msg_id = "a", .in = 1}), claude({.ts = "2025-07-01T08:00:00.000Z", .msg_id = "b", .in = 2})}));
  const fs::path settings = home.path() / ".claude/settings.json";
  // What the lines about the default Claude source begin with. It is cut off below, so the cases
  // hold only the part that differs.
  const std::string claude_lines = "history \"Claude Code\": ";
  struct Case {
    const char* name;
    std::string settings;  // empty: no file
    std::string line;      // the clean-up's
  };
  const Case cases[] = {
      {"unset", "",
       "Claude Code deletes transcripts after 30 days (its default; no cleanupPeriodDays in " + settings.string() +
           ")"},
      {"other settings only", R"({"model":"opus"})",
       "Claude Code deletes transcripts after 30 days (its default; no cleanupPeriodDays in " + settings.string() +
           ")"},
      {"7 days", R"({"cleanupPeriodDays":7})",
       "warning: cleanupPeriodDays is 7 in " + settings.string() +
           ": Claude Code deletes transcripts older than 7 days; varnel keeps in its history what it has read of "
           "them, but a transcript deleted before a run reads it is lost; to keep them longer, set "
           "\"cleanupPeriodDays\" to 30 or more (365: a year) in that file"},
      {"0", R"({"cleanupPeriodDays":0})",
       "warning: cleanupPeriodDays is 0 in " + settings.string() +
           ": Claude Code then writes no transcripts, so varnel sees none of its usage; set \"cleanupPeriodDays\" "
           "to 30 or more (365: a year) in that file"},
      {"60 days", R"({"cleanupPeriodDays":60})",
       "Claude Code deletes transcripts after 60 days (cleanupPeriodDays in " + settings.string() + ")"},
  };
  // The cases share one home with its cache and history. The log is not touched, so the count of 2
  // records has to stay the same however often the doctor runs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that is not there is no error, so the first case passes through here as
    // well.
    fs::remove(settings);
    if (!c.settings.empty()) write_file(settings, c.settings);
    DoctorOptions o;
    o.home = home.path();
    o.timezone = "UTC";
    // Called directly, the doctor is told where the cache and the history are; these are the same
    // folders the program uses under the home.
    o.scan.cache_dir = home.data_dir() / "cache";
    o.scan.history_dir = home.data_dir() / "history";
    const DoctorReport r = run_doctor(o);
    std::vector<std::string> got;
    for (const auto& l : r.lines)
      if (l.rfind(claude_lines, 0) == 0) got.push_back(l.substr(claude_lines.size()));
    // One line about the store and one about the clean-up, in that order. It is an ASSERT because
    // both are indexed next, and it prints the whole report when it fails.
    ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(r.lines);
    // Compared from the file's ending on, since the name before it holds a hash of the temporary
    // folder.
    EXPECT_EQ(got[0].substr(got[0].find(".hist: ")), ".hist: 2 records, 2025-06-10 to 2025-07-01, 480 bytes");
    EXPECT_EQ(got[1], c.line);
    // Holds for the settings of 7 and 0 days too: their lines are warnings, and the doctor still
    // succeeds.
    EXPECT_FALSE(r.problems);
  }
  // A store damaged in its body is named, and the run that next reads it through sets it aside.
  const fs::path store = history_path(home.data_dir() / "history", claude_source(home.path()));
  std::string bytes = brindlewick::testing::read_file(store);
  // Flips one bit near the end and leaves the size alone, so the store is not cut short but holds
  // a record that no longer agrees with its check.
  bytes[bytes.size() - 20] ^= 1;
  write_file(store, bytes);
  DoctorOptions o;
  o.home = home.path();
  o.scan.history_dir = home.data_dir() / "history";
  const DoctorReport damaged = run_doctor(o);  // without the cache, every run reads the store through
  EXPECT_TRUE(damaged.problems);
  // Two separate lines are looked for: the warning from the run that renamed the store, and the
  // list of stores set aside that belongs to the source. Both come from one report, so the list
  // must be made after the renaming. The matches stop at ".corrupt-" because the rest of the name
  // is not known here.
  bool named = false, aside = false;
  for (const auto& l : damaged.lines) {
    if (l.rfind("history: the history " + store.string() + " is damaged (", 0) == 0 &&
        l.find("; renamed to " + store.filename().string() + ".corrupt-") != std::string::npos)
      named = true;
    if (l.rfind(claude_lines + "damaged ones set aside earlier, beside it: " + store.filename().string() + ".corrupt-",
                0) == 0)
      aside = true;
  }
  EXPECT_TRUE(named) << ::testing::PrintToString(damaged.lines);
  EXPECT_TRUE(aside) << ::testing::PrintToString(damaged.lines);
}

// Several things are wrong at once: the endpoint, the cache folder and the zone. Each must get its
// own line, so one failure may not end the report before the others are reached.
TEST(Cli, DoctorNamesEveryProblemAndFails) {
  TempHome home;
  // A port bound but never listened on: connections to it are refused, and
  // nothing else can take it while the test runs.
  const int quiet = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(quiet, 0);
  // Zeroed, which leaves the port at 0: bind then picks a free one, and getsockname reads back
  // which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(quiet, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(quiet, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Keeps the socket open to the end of the test. Closed any earlier, the port could go to another
  // program that accepts connections.
  const brindlewick::UniqueFd quiet_owner(quiet);
  const std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/ingest";
  write_file(home.data_dir() / "config.json",
             R"({"endpoint":")" + closed + R"(","sources":[{"name":"C","tool":"claude_code","dir":"~/c"}],
                 "timezone":"Nowhere/Special"})");
  write_file(home.data_dir() / "cache", "a file where the cache folder belongs");
  // The next place to look after the unknown zone in config.json, so the report has to give both
  // the warning and the zone finally used.
  write_file(home.data_dir() / "desktop-settings.json",
             R"({"autoSync":true,"intervalMinutes":15,"timezone":"Europe/Paris"})");
  // The source's folder exists, so a missing folder plays no part in the failure.
  fs::create_directories(home.path() / "c");
  const auto r = run({"doctor"});
  EXPECT_EQ(r.exit_code, 1);
  // The line break at the start of each search ties the match to the beginning of a line. The
  // system's own reason, which follows the last colon, is left open.
  EXPECT_NE(r.out.find("\ncache: cannot use the cache folder " + home.path().string() + "/.varnel/cache: "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nendpoint: " + closed + ": not reached: "), std::string::npos) << r.out;
  EXPECT_NE(
      r.out.find("\ntimezone: unknown timezone \"Nowhere/Special\"; using Europe/Paris from the app's settings ("),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\ntimezone: Europe/Paris, from the app's settings ("), std::string::npos) << r.out;

  // A configuration that cannot be parsed: said, and the rest still looked at.
  write_file(home.data_dir() / "config.json", R"({"sources":[{"token":"tok-secret"},]})");
  const auto broken = run({"doctor"});
  EXPECT_EQ(broken.exit_code, 1);
  // With no configuration to read, the error itself is the first line of the report.
  EXPECT_EQ(broken.out.rfind("config: " + home.path().string() + "/.varnel/config.json is not valid JSON", 0), 0u)
      << broken.out;
  // A parser's message may quote the text it stopped at, and here a token stands just before the
  // mistake.
  EXPECT_EQ(broken.out.find("tok-secret"), std::string::npos) << broken.out;
  EXPECT_NE(broken.out.find("\ncache: "), std::string::npos) << broken.out;
  // The app's settings are a separate file, so its zone is still found when config.json cannot be
  // parsed.
  EXPECT_NE(broken.out.find("\ntimezone: Europe/Paris, from the app's settings ("), std::string::npos) << broken.out;
}

}  // namespace
}  // namespace varnel::testing
