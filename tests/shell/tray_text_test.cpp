#include <gtest/gtest.h>

#include "shell/gtk/tray.h"

namespace brindlewick {
namespace {

TEST(TooltipTitle, NamesTheProductAndTodaysFigure) {
  struct Case {
    const char* text;
    const char* title;
  };
  const Case cases[] = {
      {"", "Brindlewick"},
      {"7.66M", "Brindlewick — 7.66M tokens today"},
      {"950", "Brindlewick — 950 tokens today"},
      {"1.23M dev", "Brindlewick — 1.23M tokens today (dev)"},
  };
  for (const auto& c : cases) EXPECT_EQ(tooltip_title(c.text), c.title) << c.text;
}

}  // namespace
}  // namespace brindlewick
