#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "varnel/report/claude_windows.h"

namespace varnel {

// What `varnel statusline` takes from Claude Code's status-line input.
struct StatusInput {
  bool parsed = false;  // the text was one JSON object
  std::string model;    // model.display_name, else model.id
  // rate_limits.five_hour and .seven_day (Claude Code 2.1.216 on, for plans
  // that have them); observed_ms left for the caller to set.
  ClaudeWindows windows;
};

// Never fails: what is not one object, or holds members of other types,
// gives what could be read of it.
StatusInput parse_status_input(std::string_view text);

// Today's usage on this machine as the last `varnel stats` counted it: what
// the status line shows without counting anything itself.
struct TodaySummary {
  std::string day;       // YYYY-MM-DD in `timezone`
  std::string timezone;
  std::uint64_t tokens = 0;
  double cost = 0;
  std::int64_t at_ms = 0;        // when it was counted
  std::int64_t day_end_ms = 0;   // when `day` ends: past it the figures are another day's
};

std::filesystem::path today_summary_path(const std::filesystem::path& home);  // ~/.varnel/today.json

// From the statistics `stats` (`today`, `timezone`) counted at `now_ms`,
// where `day_end_ms` is when today ends in their zone.
TodaySummary summary_of(const brindlewick::Json& stats, std::int64_t now_ms, std::int64_t day_end_ms);

// Written beside and renamed over; not flushed, as any run writes it again.
brindlewick::Status write_today_summary(const std::filesystem::path& home, const TodaySummary& summary);
std::optional<TodaySummary> load_today_summary(const std::filesystem::path& home);

// "1.24M tokens today, $3.21 · Opus 4.5 · 5h 42% · week 7%": today's figures
// when `today` holds them for the day of `now_ms`, the model when known, and
// each window whose reset has not passed.
std::string status_line(const std::optional<TodaySummary>& today, const std::string& model,
                        const std::optional<ClaudeWindows>& windows, std::int64_t now_ms);

// 950, 12.3K, 1.24M, 3.51B.
std::string short_count(std::uint64_t n);

}  // namespace varnel
