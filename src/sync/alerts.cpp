#include "sync/alerts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/file_io.h"
#include "state/paths.h"
#include "sync/title.h"

namespace brindlewick {
namespace {

// Two readings of one window may put its end a little apart; a later end
// beyond this is the next window.
constexpr std::int64_t kSameWindowMs = 60'000;

std::string budget_key(const DailyBudget& budget, const std::string& day) {
  char amount[64];
  std::snprintf(amount, sizeof amount, "%.2f", budget.amount);
  return day + (budget.unit == DailyBudget::Unit::kUsd ? " usd " : " tokens ") + amount;
}

// Whether what was told belongs to an earlier window than the one read now.
bool told_of_an_earlier_window(const AlertMemory::Told& told, const LimitWindow& window,
                               std::int64_t now_ms) {
  if (told.resets_at != 0) {
    if (now_ms >= told.resets_at) return true;
    return window.resets_at && *window.resets_at > told.resets_at + kSameWindowMs;
  }
  // Without an end to go by, a use fallen below every threshold is a new window.
  return window.limit.used_percent < kAlertThresholds[0];
}

std::string dollars(double x) {
  char text[512];
  std::snprintf(text, sizeof text, "$%.2f", x);
  return text;
}

}  // namespace

Json to_json(const AlertMemory& memory) {
  Json windows = Json::array();
  for (const auto& told : memory.windows) {
    windows.push_back(Json{{"assistant", told.assistant},
                           {"kind", told.kind},
                           {"resetsAt", told.resets_at},
                           {"threshold", told.threshold}});
  }
  return Json{{"windows", std::move(windows)},
              {"budget", memory.budget ? Json(*memory.budget) : Json(nullptr)}};
}

AlertMemory alert_memory_from(const Json& value) {
  AlertMemory memory;
  if (!value.is_object()) return memory;
  if (const auto windows = value.find("windows"); windows != value.end() && windows->is_array()) {
    for (const Json& told : *windows) {
      if (!told.is_object()) continue;
      const auto assistant = told.find("assistant");
      const auto kind = told.find("kind");
      const auto resets = told.find("resetsAt");
      const auto threshold = told.find("threshold");
      if (assistant == told.end() || !assistant->is_string() || kind == told.end() ||
          !kind->is_string() || resets == told.end() || !resets->is_number_integer() ||
          threshold == told.end() || !threshold->is_number_integer()) {
        continue;
      }
      memory.windows.push_back({assistant->get<std::string>(), kind->get<std::string>(),
                                resets->get<std::int64_t>(), threshold->get<int>()});
    }
  }
  if (const auto budget = value.find("budget"); budget != value.end() && budget->is_string()) {
    memory.budget = budget->get<std::string>();
  }
  return memory;
}

std::vector<Alert> due_alerts(const std::vector<LimitWindow>& windows, const TodayFigures& today,
                              const AlertSettings& settings, AlertMemory& memory,
                              std::int64_t now_ms) {
  std::vector<Alert> alerts;
  if (!settings.enabled) return alerts;

  std::erase_if(memory.windows, [&](const AlertMemory::Told& told) {
    return told.resets_at != 0 && now_ms >= told.resets_at;
  });
  for (const LimitWindow& window : windows) {
    // The collector's reading may be older than the window's end.
    if (window.resets_at && now_ms >= *window.resets_at) continue;
    int crossed = 0;
    for (const int threshold : kAlertThresholds) {
      if (window.limit.used_percent >= threshold) crossed = threshold;
    }
    auto told = std::find_if(memory.windows.begin(), memory.windows.end(), [&](const auto& t) {
      return t.assistant == window.limit.assistant && t.kind == window.limit.kind;
    });
    if (told != memory.windows.end() && told_of_an_earlier_window(*told, window, now_ms)) {
      memory.windows.erase(told);
      told = memory.windows.end();
    }
    if (crossed == 0 || (told != memory.windows.end() && told->threshold >= crossed)) continue;
    const AlertMemory::Told now_told{window.limit.assistant, window.limit.kind,
                                     window.resets_at.value_or(0), crossed};
    if (told != memory.windows.end()) {
      *told = now_told;
    } else {
      memory.windows.push_back(now_told);
    }
    Alert alert;
    alert.kind = Alert::Kind::kLimit;
    alert.limit = window.limit;
    alert.threshold = crossed;
    alerts.push_back(std::move(alert));
  }

  if (settings.dailyBudget && today.day) {
    const DailyBudget& budget = *settings.dailyBudget;
    const bool usd = budget.unit == DailyBudget::Unit::kUsd;
    const std::optional<double> spent = usd ? today.cost : today.tokens;
    const std::string key = budget_key(budget, *today.day);
    if (spent && *spent >= budget.amount && memory.budget != key) {
      memory.budget = key;
      Alert alert;
      alert.kind = Alert::Kind::kBudget;
      alert.budget_in_usd = usd;
      alert.budget = budget.amount;
      alert.spent = *spent;
      alerts.push_back(std::move(alert));
    }
  }
  return alerts;
}

void raise_alerts(Host& host, const std::vector<LimitWindow>& windows, const TodayFigures& today,
                  Clock& clock) {
  const AlertSettings settings = load_alert_settings();
  if (!settings.enabled) return;
  auto path = alerts_sent_path();
  if (!path) return;
  AlertMemory memory;
  if (auto text = read_text_file(*path)) {
    if (auto value = parse_strict(*text)) memory = alert_memory_from(*value);
  }
  const AlertMemory before = memory;
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  const auto alerts = due_alerts(windows, today, settings, memory, now_ms);
  // Remembered before it is shown: a memory that cannot be kept must not
  // turn into the same notification at every refresh.
  if (memory != before &&
      !write_file_atomic(*path, to_compact(to_json(memory)), FileMode::kKeepExisting)) {
    return;
  }
  for (const Alert& alert : alerts) host.notify(alert);
}

AlertText describe_alert(const Alert& alert, std::string_view locale) {
  const bool arabic = locale == "ar";
  if (alert.kind == Alert::Kind::kLimit) {
    const std::string percent = std::to_string(alert.threshold) + " %";
    std::string summary = arabic ? "بلغ استخدام حد " + alert.limit.assistant + " " + percent
                                 : alert.limit.assistant + " limit " + percent + " used";
    return {std::move(summary), describe_limit(alert.limit, locale)};
  }
  const auto amount = [&](double x) {
    return alert.budget_in_usd ? dollars(x) : format_title_count(x);
  };
  const std::string unit = alert.budget_in_usd ? "" : arabic ? " توكن" : " tokens";
  if (arabic) {
    return {"بلغت الميزانية اليومية",
            "اليوم: " + amount(alert.spent) + " من " + amount(alert.budget) + unit};
  }
  return {"Daily budget reached",
          "Today: " + amount(alert.spent) + " of " + amount(alert.budget) + unit};
}

}  // namespace brindlewick
