/*
 * Pins down the tray's wording in English and Arabic. tooltip_title makes a title from the short
 * figure text, tray_tooltip puts the usage limit beside it as a second field, and tooltip_text
 * joins the two for an icon that can show just one text. tray_texts supplies the menu labels and
 * their direction. The locales tried here other than "en" and "ar" get English.
 */
#include <gtest/gtest.h>

#include "shell/gtk/tray.h"

namespace brindlewick {
namespace {

TEST(TooltipTitle, NamesTheProductAndTodaysFigure) {
  struct Case {
    const char* text;
    const char* locale;
    const char* title;
  };
  // A trailing " dev" is split off the figure and goes to the end in brackets, so "1.23M dev"
  // becomes "1.23M tokens today (dev)". With no figure the product's name stands alone, without
  // the dash.
  const Case cases[] = {
      {"", "en", "Brindlewick"},
      {"7.66M", "en", "Brindlewick — 7.66M tokens today"},
      {"950", "en", "Brindlewick — 950 tokens today"},
      {"1.23M dev", "en", "Brindlewick — 1.23M tokens today (dev)"},
      {"7.66M", "ar", "Brindlewick — 7.66M توكن اليوم"},
      {"", "ar", "Brindlewick"},
      {"7.66M", "fr", "Brindlewick — 7.66M tokens today"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tooltip_title(c.text, c.locale), c.title) << c.text << " " << c.locale;
  }
}

TEST(TrayTooltip, TheLimitUnderTheTitleInTheSameLanguage) {
  struct Case {
    const char* text;
    std::optional<UsageLimit> limit;
    const char* locale;
    TrayTooltip tooltip;
    const char* xembed;  // the XEmbed icon's one text
  };
  // The reset time falls on a Tuesday, which is where "Tue 09:00" comes from. In Arabic the
  // weekday is spelled out and the time uses Arabic-Indic digits, while the percentage keeps its
  // 80.
  const UsageLimit week{"week", 80, "2026-12-22T09:00", "2026-12-18"};
  // Without a limit the second field is empty, and the joined text then has no line feed.
  const Case cases[] = {
      {"7.66M", std::nullopt, "en", {"Brindlewick — 7.66M tokens today", ""}, "Brindlewick — 7.66M tokens today"},
      {"7.66M",
       week,
       "en",
       {"Brindlewick — 7.66M tokens today", "Codex week: 80 %, resets Tue 09:00"},
       "Brindlewick — 7.66M tokens today\nCodex week: 80 %, resets Tue 09:00"},
      {"7.66M dev",
       week,
       "ar",
       {"Brindlewick — 7.66M توكن اليوم (dev)", "Codex أسبوع: 80 %، يتجدد الثلاثاء ٠٩:٠٠"},
       "Brindlewick — 7.66M توكن اليوم (dev)\nCodex أسبوع: 80 %، يتجدد الثلاثاء ٠٩:٠٠"},
      // A limit before the first figure: the product, then the limit.
      {"",
       week,
       "en",
       {"Brindlewick", "Codex week: 80 %, resets Tue 09:00"},
       "Brindlewick\nCodex week: 80 %, resets Tue 09:00"},
  };
  for (const auto& c : cases) {
    const TrayTooltip tooltip = tray_tooltip(c.text, c.limit, c.locale);
    EXPECT_EQ(tooltip, c.tooltip) << c.text << " " << c.locale;
    EXPECT_EQ(tooltip_text(tooltip), c.xembed) << c.text << " " << c.locale;
  }
}

TEST(TrayTexts, TheMenuInThePagesLanguage) {
  struct Case {
    const char* locale;
    const char* open;
    const char* sync_now;
    const char* quit;
    // Direction goes with the labels: a locale that falls back to English must also fall back to
    // left-to-right.
    bool right_to_left;
  };
  const Case cases[] = {
      {"en", "Open", "Sync now", "Quit", false},
      {"ar", "فتح", "مزامنة الآن", "إنهاء", true},
      // Only the page's own codes: anything else is the page's base language.
      {"AR", "Open", "Sync now", "Quit", false},
      {"", "Open", "Sync now", "Quit", false},
      {"de", "Open", "Sync now", "Quit", false},
  };
  for (const auto& c : cases) {
    const TrayTexts& texts = tray_texts(c.locale);
    EXPECT_EQ(texts.open, c.open) << c.locale;
    EXPECT_EQ(texts.sync_now, c.sync_now) << c.locale;
    EXPECT_EQ(texts.quit, c.quit) << c.locale;
    EXPECT_EQ(texts.right_to_left, c.right_to_left) << c.locale;
  }
}

}  // namespace
}  // namespace brindlewick
