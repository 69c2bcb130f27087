#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace brindlewick {

// A day's budget in one unit: tokens, or US dollars as the collector prices them.
struct DailyBudget {
  enum class Unit { kTokens, kUsd };
  Unit unit = Unit::kTokens;
  double amount = 0;

  bool operator==(const DailyBudget&) const = default;
};

struct AlertSettings {
  bool enabled = true;
  std::optional<DailyBudget> dailyBudget;

  bool operator==(const AlertSettings&) const = default;
};

// {"enabled":true,"dailyBudget":null}; a budget is {"tokens":N} or {"usd":X}.
Json to_json(const AlertSettings& settings);

// Errors read as the settings' do: "missing field `enabled`", "invalid
// type: …, expected …"; a budget names one unit with an amount above zero
// (tokens a whole number), else "invalid value: …, expected …".
Result<AlertSettings> decode_alert_settings(const Json& value);

// Never fails: a missing, unreadable or malformed file gives the defaults.
AlertSettings load_alert_settings();

// Replaces the file: "no HOME" or an OS error text.
Status save_alert_settings(const AlertSettings& settings);

}  // namespace brindlewick
