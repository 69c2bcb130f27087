// When the alerts speak: thresholds crossed once per window until it ends,
// the day's budget once per day, nothing while they are off; and their words.

#include "sync/alerts.h"

#include <gtest/gtest.h>

namespace brindlewick {
namespace {

// Epoch milliseconds, the unit shared by the window ends and the clock handed to due_alerts. The
// budget steps all pass this same instant, so there it is the day string, not the clock, that
// starts a new day.
constexpr std::int64_t kNow = 1'766'050'000'000;
constexpr std::int64_t kHour = 3'600'000;

// Makes a window that still runs at kNow unless a test passes another end; std::nullopt stands for
// an end that is not known. The two empty fields inside stay empty because these tests turn on
// assistant, kind, use and end alone.
LimitWindow window(std::string assistant, std::string kind, double used,
                   std::optional<std::int64_t> resets_at = kNow + kHour) {
  return {UsageLimit{std::move(kind), used, std::nullopt, std::nullopt, std::move(assistant)}, resets_at};
}

// The thresholds told, "<assistant> <kind> <threshold>" each.
std::vector<std::string> told(const std::vector<Alert>& alerts) {
  std::vector<std::string> out;
  for (const auto& a : alerts) {
    // The order of the alerts is kept, so comparing with a Told list checks their order as well as
    // their number.
    out.push_back(a.kind == Alert::Kind::kLimit
                      ? a.limit.assistant + " " + a.limit.kind + " " + std::to_string(a.threshold)
                      : std::string("budget"));
  }
  return out;
}

using Told = std::vector<std::string>;

// The steps share one memory, so each result rests on the rows before it: moving or dropping a row
// changes what later rows must expect.
TEST(Alerts, EachThresholdOncePerWindowUntilItEnds) {
  const AlertSettings on;
  AlertMemory memory;
  struct Step {
    const char* name;
    std::vector<LimitWindow> windows;
    std::int64_t now;
    Told expected;
  };
  // The first window ends at kNow + 1 h. Read again with an end 20'000 ms later it is still the
  // same window, so 91 stays silent. At kNow + 2 h that end has passed, so 82 with a new end tells
  // 80 again. The last row ends exactly at its own now, which already counts as ended, so even 99
  // says nothing.
  const Step steps[] = {
      {"below 80: nothing", {window("Claude Code", "5h", 79.9)}, kNow, {}},
      {"80 reached", {window("Claude Code", "5h", 80)}, kNow, {"Claude Code 5h 80"}},
      {"still above 80: told already", {window("Claude Code", "5h", 90)}, kNow + 1000, {}},
      {"the same window read a few seconds apart", {window("Claude Code", "5h", 91, kNow + kHour + 20'000)}, kNow, {}},
      {"95 reached", {window("Claude Code", "5h", 96)}, kNow, {"Claude Code 5h 95"}},
      {"at 100 nothing more", {window("Claude Code", "5h", 100)}, kNow, {}},
      {"another assistant's window of the same kind is its own",
       {window("Claude Code", "5h", 100), window("Codex", "5h", 85)},
       kNow,
       {"Codex 5h 80"}},
      {"the next window, read after the last ended",
       {window("Claude Code", "5h", 82, kNow + 6 * kHour)},
       kNow + 2 * kHour,
       {"Claude Code 5h 80"}},
      {"past both at once: the higher alone",
       {window("Claude Code", "week", 97, kNow + 100 * kHour)},
       kNow + 2 * kHour,
       {"Claude Code week 95"}},
      {"a window read as running after its end is passed over", {window("Codex", "week", 99, kNow)}, kNow, {}},
  };
  for (const auto& step : steps) {
    // The empty today figures carry no day, so no budget alert can mix into these results.
    EXPECT_EQ(told(due_alerts(step.windows, {}, on, memory, step.now)), step.expected) << step.name;
  }
}

// With no end to compare, passing time renews nothing: 88 is silent even ten hours after 85 told
// 80. Only the fall to 3 makes the window new, silently, and then 81 tells 80 again. Without the
// step at 3, the last line would expect nothing.
TEST(Alerts, AWindowWithoutAnEndIsNewOnceItsUseFalls) {
  const AlertSettings on;
  AlertMemory memory;
  EXPECT_EQ(told(due_alerts({window("Codex", "5h", 85, std::nullopt)}, {}, on, memory, kNow)), Told{"Codex 5h 80"});
  EXPECT_EQ(told(due_alerts({window("Codex", "5h", 88, std::nullopt)}, {}, on, memory, kNow + 10 * kHour)), Told{});
  EXPECT_EQ(told(due_alerts({window("Codex", "5h", 3, std::nullopt)}, {}, on, memory, kNow)), Told{});
  EXPECT_EQ(told(due_alerts({window("Codex", "5h", 81, std::nullopt)}, {}, on, memory, kNow)), Told{"Codex 5h 80"});
}

TEST(Alerts, TheBudgetOncePerDayAndAmount) {
  AlertSettings tokens{true, DailyBudget{DailyBudget::Unit::kTokens, 1e6}};
  AlertSettings dollars{true, DailyBudget{DailyBudget::Unit::kUsd, 20}};
  AlertMemory memory;
  struct Step {
    const char* name;
    // A reference, so both settings objects must outlive the steps.
    const AlertSettings& settings;
    TodayFigures today;
    Told expected;
  };
  // Reaching the amount is enough: 999'999 of 1e6 is silent, 1e6 speaks. What was told is
  // remembered by day and budget together, so on 2026-12-19 the dollar budget speaks although the
  // token budget already did. A dollar budget with no known cost stays silent.
  const Step steps[] = {
      {"below", tokens, {999'999, 50, "2026-12-18"}, {}},
      {"reached", tokens, {1e6, 50, "2026-12-18"}, {"budget"}},
      {"the same day again", tokens, {2e6, 50, "2026-12-18"}, {}},
      {"the next day", tokens, {3e6, 50, "2026-12-19"}, {"budget"}},
      {"no day known: nothing to count once by", tokens, {3e6, 50, std::nullopt}, {}},
      {"another budget the same day", dollars, {3e6, 20.5, "2026-12-19"}, {"budget"}},
      {"dollars without a cost", dollars, {3e6, std::nullopt, "2026-12-20"}, {}},
      {"dollars below", dollars, {3e6, 19.99, "2026-12-20"}, {}},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(told(due_alerts({}, step.today, step.settings, memory, kNow)), step.expected) << step.name;
  }
  // Needs a day the steps above have not used, since the memory is still theirs.
  const auto alerts = due_alerts({}, {3e6, 25, "2026-12-21"}, dollars, memory, kNow);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_TRUE(alerts[0].budget_in_usd);
  EXPECT_EQ(alerts[0].budget, 20);
  EXPECT_EQ(alerts[0].spent, 25);
}

TEST(Alerts, OffSaysNothingAndForgetsNothing) {
  AlertSettings off{false, DailyBudget{DailyBudget::Unit::kTokens, 1}};
  // The remembered window ended 1 ms before kNow, so any clearing of ended windows would show in
  // the comparison below. The 99 % window and the 5 tokens against a budget of 1 would both speak
  // if alerts were on.
  AlertMemory memory{{{"Codex", "5h", kNow - 1, 80}}, std::nullopt};
  const AlertMemory before = memory;
  EXPECT_TRUE(due_alerts({window("Codex", "week", 99)}, {5, 1, "2026-12-18"}, off, memory, kNow).empty());
  EXPECT_EQ(memory, before);
}

TEST(Alerts, MemoryRoundTripsAndForgetsWhatItCannotRead) {
  const AlertMemory memory{{{"Claude Code", "5h", kNow, 95}, {"Codex", "week", 0, 80}}, "2026-12-18 usd 20.00"};
  EXPECT_EQ(alert_memory_from(Json::parse(to_compact(to_json(memory)))), memory);
  // Damage costs only the entry it sits in: the window with a text end and the bare 7 are dropped,
  // the sound week entry stays, and a budget that is not text reads as none.
  const Json damaged = Json::parse(
      R"({"windows":[{"assistant":"Codex","kind":"5h","resetsAt":"soon","threshold":80},7,
                     {"assistant":"Codex","kind":"week","resetsAt":1,"threshold":95}],"budget":3})");
  EXPECT_EQ(alert_memory_from(damaged), (AlertMemory{{{"Codex", "week", 1, 95}}, std::nullopt}));
  EXPECT_EQ(alert_memory_from(Json::parse("[1]")), AlertMemory{});
}

TEST(Alerts, WordedInThePagesLanguage) {
  struct Case {
    Alert alert;
    const char* locale;
    const char* summary;
    const char* body;
  };
  Alert limit;
  limit.limit = UsageLimit{"5h", 83, "2026-12-18T14:05", "2026-12-18", "Claude Code"};
  limit.threshold = 80;
  Alert tokens;
  tokens.kind = Alert::Kind::kBudget;
  tokens.budget = 5e6;
  tokens.spent = 5'230'000;
  // Copied after tokens is filled in, so it keeps the budget kind and only the unit and amounts
  // change.
  Alert usd = tokens;
  usd.budget_in_usd = true;
  usd.budget = 20;
  usd.spent = 21.3;
  // The summary names the threshold crossed, 80, while the body gives the actual use, 83. The
  // reset falls on the limit's own day, so the time stands without a weekday. An unsupported
  // locale such as fr gets the English words.
  const Case cases[] = {
      {limit, "en", "Claude Code limit 80 % used", "Claude Code 5 h: 83 %, resets 14:05"},
      {limit, "ar", "بلغ استخدام حد Claude Code 80 %", "Claude Code 5 ساعات: 83 %، يتجدد ١٤:٠٥"},
      {tokens, "en", "Daily budget reached", "Today: 5.23M of 5M tokens"},
      {usd, "en", "Daily budget reached", "Today: $21.30 of $20.00"},
      {usd, "ar", "بلغت الميزانية اليومية", "اليوم: $21.30 من $20.00"},
      {tokens, "fr", "Daily budget reached", "Today: 5.23M of 5M tokens"},
  };
  for (const auto& c : cases) {
    const AlertText text = describe_alert(c.alert, c.locale);
    EXPECT_EQ(text.summary, c.summary) << c.locale;
    EXPECT_EQ(text.body, c.body) << c.locale;
  }
}

}  // namespace
}  // namespace brindlewick
