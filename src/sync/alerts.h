#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "host/host.h"
#include "state/alert_settings.h"
#include "sync/usage_limit.h"

namespace brindlewick {

// What the alerts have told, so that each is told once: per window the
// highest threshold told and when that window ends (0 when the assistant did
// not say), and the budget told last as "<day> <unit> <amount>".
struct AlertMemory {
  struct Told {
    std::string assistant;
    std::string kind;
    std::int64_t resets_at = 0;
    int threshold = 0;

    bool operator==(const Told&) const = default;
  };
  std::vector<Told> windows;
  std::optional<std::string> budget;

  bool operator==(const AlertMemory&) const = default;
};

Json to_json(const AlertMemory& memory);
// Never fails: what cannot be read is forgotten (at worst an alert told again).
AlertMemory alert_memory_from(const Json& value);

// The day the title shows: the account's while signed in, else this machine's.
struct TodayFigures {
  std::optional<double> tokens;
  std::optional<double> cost;       // US dollars
  std::optional<std::string> day;   // "YYYY-MM-DD"
};

inline constexpr int kAlertThresholds[] = {80, 95};

// The alerts due now, remembered in `memory`: a running window at or above
// 80 % or 95 % of its limit, once per window and threshold (only the higher
// when both are passed at once) until the window ends, and the day's budget
// reached, once per day and budget. Nothing, and memory untouched, while
// alerts are off. Windows that have ended are forgotten.
std::vector<Alert> due_alerts(const std::vector<LimitWindow>& windows, const TodayFigures& today,
                              const AlertSettings& settings, AlertMemory& memory,
                              std::int64_t now_ms);

// due_alerts on the settings and the memory file, each alert handed to the
// host, the memory saved when it changed. Never fails: an unwritable memory
// only means an alert may be told again.
void raise_alerts(Host& host, const std::vector<LimitWindow>& windows, const TodayFigures& today,
                  Clock& clock);

// A notification's two lines in the page's language ("en", "ar"; any other
// reads as English).
struct AlertText {
  std::string summary;
  std::string body;
};
AlertText describe_alert(const Alert& alert, std::string_view locale);

}  // namespace brindlewick
