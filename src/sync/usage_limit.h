#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "host/host.h"

namespace brindlewick {

// The Codex window of `varnel stats` with the highest use among those not
// yet passed (the first of equals); none without one, or without `limits`.
std::optional<UsageLimit> most_used_limit(const Json& stats);

// "Codex 5 h: 42 %, resets 14:05" in the page's language ("en", "ar"; any
// other reads as English): the time alone on the stats' today, else with the
// weekday; without a reset time, the use alone.
std::string describe_limit(const UsageLimit& limit, std::string_view locale);

}  // namespace brindlewick
