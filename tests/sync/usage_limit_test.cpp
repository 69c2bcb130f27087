#include "sync/usage_limit.h"

#include <gtest/gtest.h>

namespace brindlewick {
namespace {

TEST(UsageLimit, DescribedInThePagesLanguage) {
  struct Case {
    UsageLimit limit;
    const char* locale;
    const char* text;
  };
  const std::string today = "2026-12-18";  // a Friday
  const Case cases[] = {
      {{"5h", 42, "2026-12-18T14:05", today}, "en", "Codex 5 h: 42 %, resets 14:05"},
      {{"week", 80, "2026-12-22T09:00", today}, "en", "Codex week: 80 %, resets Tue 09:00"},
      // Just past midnight is another day; Sunday is the first of the week.
      {{"week", 80, "2026-12-19T00:00", today}, "en", "Codex week: 80 %, resets Sat 00:00"},
      {{"week", 80, "2026-12-20T23:59", today}, "en", "Codex week: 80 %, resets Sun 23:59"},
      {{"week", 80, "2026-12-17T23:59", today}, "en", "Codex week: 80 %, resets Thu 23:59"},
      {{"90m", 7, "2026-12-18T10:00", today}, "en", "Codex 90 min: 7 %, resets 10:00"},
      {{"5h", 42, std::nullopt, today}, "en", "Codex 5 h: 42 %"},
      // No today to compare with: the weekday says which day.
      {{"5h", 42, "2026-12-18T14:05", std::nullopt}, "en", "Codex 5 h: 42 %, resets Fri 14:05"},
      // A reset time the app cannot read is left out, never shown half.
      {{"5h", 42, "2026-12-18 14:05", today}, "en", "Codex 5 h: 42 %"},
      {{"5h", 42, "2026-02-30T14:05", today}, "en", "Codex 5 h: 42 %"},
      {{"5h", 42, "2026-12-18T24:00", today}, "en", "Codex 5 h: 42 %"},
      {{"5h", 42, "2026-12-18T14:05Z", today}, "en", "Codex 5 h: 42 %"},
      // Whole numbers, halves to even.
      {{"5h", 42.5, std::nullopt, today}, "en", "Codex 5 h: 42 %"},
      {{"5h", 43.5, std::nullopt, today}, "en", "Codex 5 h: 44 %"},
      {{"5h", 42.51, std::nullopt, today}, "en", "Codex 5 h: 43 %"},
      {{"5h", 99.7, std::nullopt, today}, "en", "Codex 5 h: 100 %"},
      {{"5h", 0.2, std::nullopt, today}, "en", "Codex 5 h: 0 %"},
      {{"5h", 42, "2026-12-18T14:05", today}, "ar", "Codex 5 ساعات: 42 %، يتجدد ١٤:٠٥"},
      {{"week", 80, "2026-12-22T09:00", today}, "ar", "Codex أسبوع: 80 %، يتجدد الثلاثاء ٠٩:٠٠"},
      {{"week", 80, "2026-12-20T09:00", today}, "ar", "Codex أسبوع: 80 %، يتجدد الأحد ٠٩:٠٠"},
      {{"90m", 12.5, std::nullopt, today}, "ar", "Codex 90 دقيقة: 12 %"},
      {{"5h", 42, "2026-12-22T09:00", today}, "fr", "Codex 5 h: 42 %, resets Tue 09:00"},
      {{"2d", 5, std::nullopt, today}, "en", "Codex 2d: 5 %"},
      {{"5h", 42, "2026-12-18T14:05", today, "Claude Code"}, "en", "Claude Code 5 h: 42 %, resets 14:05"},
      {{"week", 80, std::nullopt, today, "Claude Code"}, "ar", "Claude Code أسبوع: 80 %"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_limit(c.limit, c.locale), c.text)
        << c.limit.kind << " " << c.limit.used_percent << " " << c.limit.resets_local.value_or("-") << " " << c.locale;
  }
}

TEST(UsageLimit, TheMostUsedWindowNotYetPassed) {
  struct Case {
    const char* name;
    std::string limits;
    std::optional<UsageLimit> most;
  };
  const std::string today = "2026-12-18";
  const Case cases[] = {
      {"the week above the 5 h",
       R"({"codex":[{"kind":"5h","minutes":300,"usedPercent":42.5,"resetsLocal":"2026-12-18T14:05","passed":false},
                    {"kind":"week","minutes":10080,"usedPercent":80,"resetsLocal":"2026-12-22T09:00","passed":false}],
           "claude":null})",
       UsageLimit{"week", 80, "2026-12-22T09:00", today}},
      {"a passed window counts for nothing, whatever it read",
       R"({"codex":[{"kind":"5h","usedPercent":42.5,"resetsLocal":"2026-12-18T14:05","passed":false},
                    {"kind":"week","usedPercent":95,"resetsLocal":"2026-12-16T15:46","passed":true}]})",
       UsageLimit{"5h", 42.5, "2026-12-18T14:05", today}},
      {"every window passed",
       R"({"codex":[{"kind":"5h","usedPercent":0,"resetsLocal":"2026-12-18T14:05","passed":true}]})", std::nullopt},
      {"equals: the first", R"({"codex":[{"kind":"5h","usedPercent":30},{"kind":"week","usedPercent":30}]})",
       UsageLimit{"5h", 30, std::nullopt, today}},
      {"nothing used yet still shows",
       R"({"codex":[{"kind":"5h","usedPercent":0,"resetsLocal":null,"resetsAt":null,"passed":false}]})",
       UsageLimit{"5h", 0, std::nullopt, today}},
      {"unreadable windows are passed over",
       R"({"codex":[{"kind":"5h","usedPercent":"99"},7,{"usedPercent":99},{"kind":"240m","usedPercent":3}]})",
       UsageLimit{"240m", 3, std::nullopt, today}},
      {"Claude Code's windows count as Codex's do",
       R"({"claudeWindows":[{"kind":"5h","minutes":300,"usedPercent":91,"resetsAt":1766070000000,
                              "resetsLocal":"2026-12-18T16:00","observedAt":1766050000000,"passed":false},
                             {"kind":"week","minutes":10080,"usedPercent":99,"resetsLocal":"2026-12-15T09:00","passed":true}],
           "codex":[{"kind":"week","usedPercent":80,"passed":false}],"claude":null})",
       UsageLimit{"5h", 91, "2026-12-18T16:00", today, "Claude Code"}},
      {"Codex above Claude Code",
       R"({"claudeWindows":[{"kind":"5h","usedPercent":10}],"codex":[{"kind":"week","usedPercent":80}]})",
       UsageLimit{"week", 80, std::nullopt, today}},
      {"equals: Claude Code's first",
       R"({"codex":[{"kind":"week","usedPercent":30}],"claudeWindows":[{"kind":"week","usedPercent":30}]})",
       UsageLimit{"week", 30, std::nullopt, today, "Claude Code"}},
      {"claudeWindows not a list", R"({"claudeWindows":{},"codex":[{"kind":"5h","usedPercent":3}]})",
       UsageLimit{"5h", 3, std::nullopt, today}},
      {"no Codex log with limits", R"({"codex":[],"claude":null})", std::nullopt},
      {"codex not a list", R"({"codex":{}})", std::nullopt},
      {"limits null", "null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json stats = Json::parse(R"({"today":{"tokens":1},"days":[{"day":"2026-12-17"},{"day":"2026-12-18"}]})");
    stats["limits"] = Json::parse(c.limits);
    EXPECT_EQ(most_used_limit(stats), c.most);
  }

  // Older collectors print no limits; without days, no today.
  EXPECT_EQ(most_used_limit(Json::parse(R"({"today":{"tokens":1},"days":[]})")), std::nullopt);
  EXPECT_EQ(most_used_limit(Json::parse(R"({"limits":{"codex":[{"kind":"5h","usedPercent":1}]}})")),
            (UsageLimit{"5h", 1, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace brindlewick
