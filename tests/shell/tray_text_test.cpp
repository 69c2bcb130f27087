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

TEST(TrayTexts, TheMenuInThePagesLanguage) {
  struct Case {
    const char* locale;
    const char* open;
    const char* sync_now;
    const char* quit;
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
