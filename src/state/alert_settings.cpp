#include "state/alert_settings.h"

#include <cmath>

#include "base/file_io.h"
#include "state/paths.h"

namespace brindlewick {
namespace {

constexpr const char* kBudgetExpected = "expected {\"tokens\": N} or {\"usd\": X} above zero";

Result<DailyBudget> decode_budget(const Json& value) {
  if (!value.is_object() || value.size() != 1) {
    return fail("invalid value: " + describe_unexpected(value) + ", " + kBudgetExpected);
  }
  const auto member = value.begin();
  const std::string& key = member.key();
  const Json& amount = member.value();
  if (key == "tokens") {
    auto tokens = decode_u64(amount);
    if (!tokens) return error_of(tokens);
    if (*tokens == 0) return fail("invalid value: integer `0`, " + std::string(kBudgetExpected));
    return DailyBudget{DailyBudget::Unit::kTokens, static_cast<double>(*tokens)};
  }
  if (key == "usd") {
    if (!amount.is_number()) {
      return fail("invalid type: " + describe_unexpected(amount) + ", expected a number");
    }
    const double dollars = amount.get<double>();
    if (!std::isfinite(dollars) || dollars <= 0) {
      return fail("invalid value: " + describe_unexpected(amount) + ", " + kBudgetExpected);
    }
    return DailyBudget{DailyBudget::Unit::kUsd, dollars};
  }
  return fail("unknown field `" + key + "`, " + kBudgetExpected);
}

}  // namespace

Json to_json(const AlertSettings& s) {
  Json budget = nullptr;
  if (s.dailyBudget) {
    if (s.dailyBudget->unit == DailyBudget::Unit::kTokens) {
      budget = Json{{"tokens", static_cast<std::uint64_t>(s.dailyBudget->amount)}};
    } else {
      budget = Json{{"usd", s.dailyBudget->amount}};
    }
  }
  return Json{{"enabled", s.enabled}, {"dailyBudget", std::move(budget)}};
}

Result<AlertSettings> decode_alert_settings(const Json& value) {
  if (!value.is_object()) {
    return fail("invalid type: " + describe_unexpected(value) + ", expected struct AlertSettings");
  }
  AlertSettings out;
  const auto enabled = value.find("enabled");
  if (enabled == value.end()) return fail("missing field `enabled`");
  auto flag = decode_bool(*enabled);
  if (!flag) return error_of(flag);
  out.enabled = *flag;
  if (const auto budget = value.find("dailyBudget"); budget != value.end() && !budget->is_null()) {
    auto decoded = decode_budget(*budget);
    if (!decoded) return error_of(decoded);
    out.dailyBudget = *decoded;
  }
  return out;
}

AlertSettings load_alert_settings() {
  auto path = alert_settings_path();
  if (!path) return {};
  auto text = read_text_file(*path);
  if (!text) return {};
  auto value = parse_strict(*text);
  if (!value) return {};
  return decode_alert_settings(*value).value_or(AlertSettings{});
}

Status save_alert_settings(const AlertSettings& settings) {
  auto path = alert_settings_path();
  if (!path) return error_of(path);
  return write_file_atomic(*path, to_compact(to_json(settings)), FileMode::kKeepExisting);
}

}  // namespace brindlewick
