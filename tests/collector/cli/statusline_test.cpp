// `varnel statusline` against Claude Code's inputs of both shapes, inputs it
// should never choke on, the record of the plan's windows, and the built
// command wired as Claude Code runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/process.h"
#include "fixtures.h"
#include "support/temp_home.h"
#include "varnel/base/clock.h"
#include "varnel/cli/doctor.h"
#include "varnel/cli/statusline.h"
#include "varnel/report/claude_windows.h"
#include "varnel/report/status_line.h"

namespace varnel::testing {
namespace {

using brindlewick::testing::read_file;
using brindlewick::testing::TempHome;
using brindlewick::testing::write_file;
namespace fs = std::filesystem;
using J = nlohmann::json;

const fs::path kInputs = fs::path(STATUSLINE_FIXTURES);

// Dereferences the parse result without a check, so it is meant for literals known to be
// well-formed timestamps.
std::int64_t ms(const char* ts) { return *parse_timestamp_ms(ts); }

// The fixtures' windows reset at 2026-08-02T16:50:00Z and 2026-08-09T11:00:00Z.
const std::int64_t kNow = ms("2026-08-02T12:00:00Z");

struct Line {
  // Starts at -1 so that a run that never set it can't pass for the exit code 0 the tests expect.
  int code = -1;
  std::string out;
};

// One run on `input`, written to a pipe that is then closed, or left open
// when `keep_open`.
Line statusline(const fs::path& home, const std::string& input, std::int64_t now = kNow, bool keep_open = false) {
  // fds[0] is the end run_statusline reads, fds[1] the end the writer thread fills.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Writing happens on its own thread because a pipe holds a limited amount: an input larger than
  // that would block here before run_statusline had started to read.
  std::thread writer([&] {
    std::string_view left = input;
    while (!left.empty()) {
      const ssize_t n = ::write(fds[1], left.data(), left.size());
      // A write may take only part of the input, so the loop goes on with the rest, and a failed
      // write ends it.
      if (n <= 0) break;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closing the write end is what gives the reader its end of input. With keep_open the reader
    // must decide by itself when to stop.
    if (!keep_open) ::close(fds[1]);
  });
  StatuslineOptions o;
  o.home = home;
  o.input_fd = fds[0];
  o.now_ms = now;
  char* buf = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&buf, &size);
  Line r;
  r.code = run_statusline(o, out);
  // The memory stream sets buf and size reliably only on a flush or close, so this has to come
  // before they are read. The buffer then belongs to the caller, which frees it.
  std::fclose(out);
  r.out.assign(buf, size);
  std::free(buf);
  ::close(fds[0]);
  // The read end is closed before this join, so a writer still blocked on a full pipe can't keep
  // it waiting forever.
  writer.join();
  // Closed only after run_statusline has returned, so the run never saw an end of input.
  if (keep_open) ::close(fds[1]);
  return r;
}

// What the last `varnel stats` left, counted at kNow.
void counted_today(const fs::path& home, std::uint64_t tokens, double cost) {
  // The record is for the UTC day that holds kNow and ends at the next midnight, so runs at kNow
  // and at 16:50 the same day both show its figures. ASSERT_TRUE returns from this helper only;
  // the calling test goes on.
  TodaySummary s;
  s.day = "2026-08-02";
  s.timezone = "UTC";
  s.tokens = tokens;
  s.cost = cost;
  s.at_ms = kNow;
  s.day_end_ms = ms("2026-08-03T00:00:00Z");
  ASSERT_TRUE(write_today_summary(home, s));
}

// Each case feeds one input to a home that already has today's figures, then checks the exit code,
// the exact line and whether a windows record exists. Bad input must still give exit code 0 and
// the part of the line that can be known.
TEST(Statusline, ClaudeCodesInputsOfBothShapes) {
  const std::string with_limits = read_file(kInputs / "rate_limits.json");
  const std::string without = read_file(kInputs / "no_rate_limits.json");
  // What counted_today's 54'600 tokens and cost of 0.116 come out as: one decimal for thousands,
  // and cents rounded up from 11.6.
  const std::string today = "54.6K tokens today, $0.12";
  struct Case {
    const char* name;
    std::vector<std::string> before;  // earlier runs' inputs
    std::string input;
    std::int64_t now;
    std::string line;
    bool recorded;  // a record of the windows is there after it
  };
  // Percentages are cut, not rounded: 99.9 shows as 99%. A reset equal to now counts as passed,
  // which is why 16:50:00Z drops the 5h window while the record is still written. With two objects
  // the first one's model is shown, but its windows are neither shown nor recorded. In the last
  // case the padding alone is kMaxStatusInput long, so the whole input is over the limit and even
  // the model is left out.
  const Case cases[] = {
      {"2.1.216 with its plan's windows", {}, with_limits, kNow, today + " · Opus 4.5 · 5h 42% · week 7%", true},
      {"an older version: no windows", {}, without, kNow, today + " · Sonnet 4.5", false},
      {"no windows of its own: the ones recorded last",
       {with_limits},
       without,
       kNow,
       today + " · Sonnet 4.5 · 5h 42% · week 7%",
       true},
      {"a window whose reset has passed is left out",
       {},
       with_limits,
       ms("2026-08-02T16:50:00Z"),
       today + " · Opus 4.5 · week 7%",
       true},
      {"the model's id when it has no name",
       {},
       R"({"model":{"id":"claude-opus-4-5-20251101"},"rate_limits":{"five_hour":{"used_percentage":99.9,"resets_at":1785689400}}})",
       kNow,
       today + " · claude-opus-4-5-20251101 · 5h 99%",
       true},
      {"a timestamp text for the reset",
       {},
       R"({"rate_limits":{"seven_day":{"used_percentage":3,"resets_at":"2026-08-09T11:00:00Z"}}})",
       kNow,
       today + " · week 3%",
       true},
      {"members of other types",
       {},
       R"({"model":"Opus","rate_limits":{"five_hour":{"used_percentage":"42","resets_at":1785689400},"seven_day":null}})",
       kNow,
       today,
       false},
      {"empty", {}, "", kNow, today, false},
      {"not JSON", {}, "status please", kNow, today, false},
      {"an array", {}, "[1,2,3]", kNow, today, false},
      {"an object cut short records nothing", {}, with_limits.substr(0, with_limits.size() - 8), kNow, today, false},
      {"two objects", {}, with_limits + without, kNow, today + " · Opus 4.5", false},
      {"larger than any input of Claude Code's",
       {},
       R"({"model":{"display_name":"Opus 4.5"},"rate_limits":{"five_hour":{"used_percentage":1,"resets_at":1785689400}},"pad":")" +
           std::string(kMaxStatusInput, 'x') + "\"}",
       kNow,
       today,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, since a windows record left by one would show up in the next one's
    // line.
    TempHome home;
    counted_today(home.path(), 54'600, 0.116);
    // Earlier inputs run one second before kNow, so their record is older than the run under test.
    for (const auto& b : c.before) statusline(home.path(), b, kNow - 1000);
    const Line r = statusline(home.path(), c.input, c.now);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.line + "\n");
    EXPECT_EQ(fs::exists(claude_windows_path(home.path())), c.recorded);
  }
}

TEST(Statusline, TheRecordOfTheWindows) {
  TempHome home;
  ASSERT_EQ(statusline(home.path(), read_file(kInputs / "rate_limits.json")).code, 0);
  const J record = J::parse(read_file(claude_windows_path(home.path())));
  // The input's resets are in seconds and the record's in milliseconds, and the percentage keeps
  // its fraction: 42.5 is stored although the line shows 42%.
  EXPECT_EQ(record, J::parse(R"({"observedAt":1785672000000,
      "fiveHour":{"usedPercent":42.5,"resetsAt":1785689400000},
      "sevenDay":{"usedPercent":7,"resetsAt":1786273200000}})"));
  // Nothing to count with, nothing counted: the line still comes.
  EXPECT_EQ(statusline(home.path(), "{}").out, "today: not counted yet · 5h 42% · week 7%\n");

  // The same figures again within a minute are not written again; new ones are.
  ClaudeWindows w = *load_claude_windows(home.path());
  w.observed_ms = kNow + 30'000;
  // The call returns true although it writes nothing: a skipped write counts as success. The
  // unchanged observed_ms below is what shows the skip.
  ASSERT_TRUE(record_claude_windows(home.path(), w));
  EXPECT_EQ(load_claude_windows(home.path())->observed_ms, kNow);
  // A changed figure is enough to write within the same minute, and the later observation time
  // goes in with it.
  w.five_hour.used_percent = 43;
  ASSERT_TRUE(record_claude_windows(home.path(), w));
  EXPECT_EQ(load_claude_windows(home.path())->observed_ms, kNow + 30'000);
  // An earlier observation, from a run that was slower to write, never replaces a later one.
  w.observed_ms = kNow + 10'000;
  w.five_hour.used_percent = 40;
  ASSERT_TRUE(record_claude_windows(home.path(), w));
  EXPECT_EQ(load_claude_windows(home.path())->five_hour.used_percent, 43);
  // A damaged record is none, and the next run writes it whole.
  write_file(claude_windows_path(home.path()), "{\"observedAt\":17");
  // With the damaged record read as none, there is no later observation to compare with, so the
  // same w that was turned down above, observed at kNow + 10'000, is now written.
  EXPECT_FALSE(load_claude_windows(home.path()));
  ASSERT_TRUE(record_claude_windows(home.path(), w));
  EXPECT_EQ(load_claude_windows(home.path())->five_hour.used_percent, 40);
}

// Eight threads record into one home at once. Comparing with the stored record and replacing it
// must act as one step, or a slower thread could put an older observation over a newer one.
TEST(Statusline, RunsSideBySideLeaveTheLatestWhole) {
  TempHome home;
  constexpr int kRuns = 8, kEach = 200;
  std::vector<std::thread> runs;
  for (int t = 0; t < kRuns; ++t)
    runs.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ClaudeWindows w;
        // Each thread and round gets its own number, i * 8 + t, from 0 to 1599. It serves as both
        // time and percentage, so no two records have the same figures and none is skipped as a
        // repeat.
        w.observed_ms = kNow + i * kRuns + t;
        w.five_hour = {true, static_cast<double>(i * kRuns + t), 0, false};
        (void)record_claude_windows(home.path(), w);
      }
    });
  for (auto& r : runs) r.join();
  const auto last = load_claude_windows(home.path());
  ASSERT_TRUE(last);
  // The latest is thread 7 in round 199: 199 * 8 + 7 = 1599, or 200 * 8 - 1. The percentage must
  // be the same number, which shows that time and figures come from one record.
  EXPECT_EQ(last->observed_ms, kNow + kEach * kRuns - 1);
  EXPECT_EQ(last->five_hour.used_percent, kEach * kRuns - 1);
  // No temporary file may stay behind in the data directory, whichever threads won.
  for (const auto& e : fs::directory_iterator(home.data_dir()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST(Statusline, AnInputThatStaysOpen) {
  TempHome home;
  counted_today(home.path(), 1'240'000, 3.2149);
  // Claude Code may write the object and keep the pipe open: the object whole is enough.
  auto started = std::chrono::steady_clock::now();
  // The write end stays open until the run returns, so a run that waited for the end of input
  // would hang here.
  Line r = statusline(home.path(), read_file(kInputs / "no_rate_limits.json"), kNow, true);
  EXPECT_EQ(r.out, "1.24M tokens today, $3.21 · Sonnet 4.5\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(90));
  // Nothing at all on an open pipe: the line after a short wait.
  started = std::chrono::steady_clock::now();
  // The limit is looser than for a whole object, because the run has to wait a while before it can
  // tell that nothing is coming.
  r = statusline(home.path(), "", kNow, true);
  EXPECT_EQ(r.out, "1.24M tokens today, $3.21\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
  // Half an object on an open pipe: no record from it.
  r = statusline(home.path(), R"({"model":{"display_name":"Opus 4.5"},"rate_limits":{"five_hour":)", kNow, true);
  // The model's name had arrived whole, yet it isn't shown: an unfinished object gives nothing to
  // the line.
  EXPECT_EQ(r.out, "1.24M tokens today, $3.21\n");
  EXPECT_FALSE(fs::exists(claude_windows_path(home.path())));
}

// Thousands get one decimal, millions and billions two. The unit is chosen by the rounded value:
// 999'949 stays 999.9K, but 999'950 would round to 1000.0K and so becomes 1.00M. The same happens
// at 999'995'000, which becomes 1.00B.
TEST(Statusline, ShortCounts) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1.0K"},
      {54'600, "54.6K"},
      {999'949, "999.9K"},
      {999'950, "1.00M"},
      {1'240'000, "1.24M"},
      {999'994'999, "999.99M"},
      {999'995'000, "1.00B"},
      {3'514'000'000, "3.51B"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(short_count(n), want) << n;
}

// The built command as Claude Code runs it, in a home whose settings wire it in.
TEST(Statusline, WiredIntoClaudeCode) {
  TempHome home;
  write_file(home.path() / ".claude/settings.json",
             R"({"statusLine": {"type": "command", "command": "varnel statusline"}})");
  // The built command is given no time, so the data has to be placed around the real clock instead
  // of kNow.
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // 1200 tokens in and 3400 out make the 4.6K expected below.
  append_file(home.path() / ".claude/projects/p/s.jsonl", lines({claude({.ts = format_timestamp_ms(now - 1000),
                                                                         .msg_id = "a",
                                                                         .in = 1200,
                                                                         .out = 3400,
                                                                         .model = "claude-opus-4-5-20251101"})}));
  // The fixture's object, its windows moved to reset in an hour and in three days.
  J input = J::parse(read_file(kInputs / "rate_limits.json"));
  // The fixture's own resets are fixed dates, and once they pass the windows would drop out of the
  // line. The input counts in seconds, hence now / 1000.
  input["rate_limits"]["five_hour"]["resets_at"] = now / 1000 + 3600;
  input["rate_limits"]["seven_day"]["resets_at"] = now / 1000 + 3 * 86400;
  write_file(home.path() / "input.json", input.dump());
  const std::string command = std::string(VARNEL_BIN) + " statusline < " + (home.path() / "input.json").string();
  // The first run counts in the background and may show its figures only on a later one.
  std::string line;
  // At most 100 tries, 50 ms apart. If the figures never come, the check after the loop fails and
  // prints the last line seen.
  for (int i = 0; i < 100; ++i) {
    const auto r = brindlewick::run_process("/bin/sh", {"-c", command}, std::chrono::seconds(10));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->exit_code, 0) << r->err;
    EXPECT_EQ(r->err, "");
    line = r->out;
    // Right after midnight the record is yesterday's.
    if (line.rfind("4.6K tokens today", 0) == 0 || line.rfind("0 tokens today", 0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(line == "4.6K tokens today, $0.09 · Opus 4.5 · 5h 42% · week 7%\n" ||
              line == "0 tokens today, $0.00 · Opus 4.5 · 5h 42% · week 7%\n")
      << line;
  // Skipped when midnight fell between the entry and the count, since the figures below build on
  // the 4.6K.
  if (line.rfind("4.6K tokens today", 0) == 0) {
    // Figures older than ten seconds are shown at once, and counted again for a later redraw.
    append_file(
        home.path() / ".claude/projects/p/s.jsonl",
        lines({claude(
            {.ts = format_timestamp_ms(now), .msg_id = "b", .in = 100'000, .model = "claude-opus-4-5-20251101"})}));
    J summary = J::parse(read_file(home.data_dir() / "today.json"));
    // Moving the record's time back a minute makes it stale without a real wait.
    summary["at"] = summary["at"].get<std::int64_t>() - 60'000;
    write_file(home.data_dir() / "today.json", summary.dump());
    std::vector<std::string> seen;
    for (int i = 0; i < 100; ++i) {
      const auto r = brindlewick::run_process("/bin/sh", {"-c", command}, std::chrono::seconds(10));
      ASSERT_TRUE(r);
      seen.push_back(r->out);
      if (r->out.rfind("104.6K tokens today", 0) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The first run must still print the old figures, and the recount shows only in a later one:
    // 4'600 + 100'000 = 104'600 tokens.
    EXPECT_EQ(seen.front(), line);
    EXPECT_EQ(seen.back(), "104.6K tokens today, $0.59 · Opus 4.5 · 5h 42% · week 7%\n");
  }
  const auto stats = brindlewick::run_process(VARNEL_BIN, {"stats"}, std::chrono::seconds(30));
  ASSERT_TRUE(stats);
  const J windows = J::parse(stats->out)["limits"]["claudeWindows"];
  // An ASSERT, because the const array is indexed below and a missing element must not be reached.
  ASSERT_EQ(windows.size(), 2u) << windows;
  EXPECT_EQ(windows[0]["kind"], "5h");
  EXPECT_EQ(windows[0]["usedPercent"], 42.5);
  // Whole seconds turned back into milliseconds: now + 3'600'000 would be off by the part of a
  // second that the division cut.
  EXPECT_EQ(windows[0]["resetsAt"], (now / 1000 + 3600) * 1000);
  EXPECT_EQ(windows[1]["kind"], "week");
  EXPECT_EQ(windows[1]["passed"], false);

  DoctorOptions o;
  o.home = home.path();
  o.timezone = "UTC";
  const DoctorReport report = run_doctor(o);
  std::vector<std::string> got;
  // Both kinds of line are kept by this prefix, the one about the settings and the one about the
  // record. The doctor's other lines depend on other things and are left out.
  for (const auto& l : report.lines)
    if (l.rfind("statusline", 0) == 0) got.push_back(l);
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(report.lines);
  EXPECT_EQ(got[0], "statusline \"Claude Code\": set up in " + (home.path() / ".claude/settings.json").string() +
                        " (\"varnel statusline\")");
  // Only the start is compared, because the time that follows comes from the real clock.
  EXPECT_EQ(got[1].rfind("statusline: Claude Code's plan windows last recorded ", 0), 0u) << got[1];
}

// The doctor's two status line entries for each state of the settings and the record. The paths
// are part of the expected text, so all cases share one home.
TEST(Doctor, TheStatusLine) {
  TempHome home;
  const fs::path settings = home.path() / ".claude/settings.json";
  const std::string record = claude_windows_path(home.path()).string();
  struct Case {
    const char* name;
    std::string settings;  // empty: no file
    bool recorded;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"no settings",
       "",
       false,
       {"statusline \"Claude Code\": not set up; to show today's usage in Claude Code and hand varnel its plan's "
        "5-hour and weekly windows, put {\"statusLine\": {\"type\": \"command\", \"command\": \"varnel "
        "statusline\"}} in " +
            settings.string(),
        "statusline: no plan windows recorded yet (" + record +
            "; Claude Code 2.1.216 or later hands them over, for a plan that has them)"}},
      {"another command",
       R"({"statusLine":{"type":"command","command":"~/bin/line.sh"}})",
       false,
       {"statusline \"Claude Code\": " + settings.string() +
            " runs \"~/bin/line.sh\" instead; Claude Code's plan windows reach varnel only through \"varnel "
            "statusline\"",
        "statusline: no plan windows recorded yet (" + record +
            "; Claude Code 2.1.216 or later hands them over, for a plan that has them)"}},
      {"set up, by its full path",
       R"({"statusLine":{"type":"command","command":"/usr/bin/varnel statusline"}})",
       true,
       {"statusline \"Claude Code\": set up in " + settings.string() + " (\"/usr/bin/varnel statusline\")",
        "statusline: Claude Code's plan windows last recorded 2026-08-02T12:00, in " + record}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The shared home is reset before each case. Removing a file that isn't there is no error,
    // which the first case relies on.
    fs::remove(settings);
    fs::remove(claude_windows_path(home.path()));
    if (!c.settings.empty()) write_file(settings, c.settings);
    // The record is made by a real run at kNow, which is where the expected 2026-08-02T12:00 comes
    // from. The UTC set below keeps that text the same on any machine.
    if (c.recorded) statusline(home.path(), read_file(kInputs / "rate_limits.json"));
    DoctorOptions o;
    o.home = home.path();
    o.timezone = "UTC";
    const DoctorReport r = run_doctor(o);
    std::vector<std::string> got;
    for (const auto& l : r.lines)
      if (l.rfind("statusline", 0) == 0) got.push_back(l);
    EXPECT_EQ(got, c.lines);
    // A status line that is not set up, or that runs another command, is reported but doesn't
    // count as a problem.
    EXPECT_FALSE(r.problems);
  }
}

}  // namespace
}  // namespace varnel::testing
