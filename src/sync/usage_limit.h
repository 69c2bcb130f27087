#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "host/host.h"

namespace brindlewick {

// A window of `varnel stats` the collector saw still running, with its end
// (ms since the epoch) when the assistant said it.
struct LimitWindow {
  UsageLimit limit;
  std::optional<std::int64_t> resets_at;
};

// Claude Code's windows (`limits.claudeWindows`, from its status line) then
// Codex's (`limits.codex`), those passed and those without a use or a kind
// left out, each with the stats' last day; none without `limits`.
std::vector<LimitWindow> running_windows(const Json& stats);

// The window of running_windows with the highest use (the first of equals).
std::optional<UsageLimit> most_used_limit(const Json& stats);

// "Codex 5 h: 42 %, resets 14:05" (the assistant's name first) in the page's language ("en", "ar";
// any other reads as English): the time alone on the stats' today, else with the weekday; without a
// reset time, the use alone.
std::string describe_limit(const UsageLimit& limit, std::string_view locale);

}  // namespace brindlewick
