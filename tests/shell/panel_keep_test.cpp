#include <gtest/gtest.h>

#include "shell/gtk/panel_window.h"

namespace brindlewick {
namespace {

TEST(PanelKeepSeconds, TakesWholeSecondsAndFallsBackOnAnythingElse) {
  struct Case {
    const char* value;
    unsigned seconds;
  };
  const Case cases[] = {
      {nullptr, 600}, {"", 600},   {"5", 5},    {"0", 0},     {"3600", 3600},
      {"-5", 600},    {"5s", 600}, {" 5", 600}, {"1.5", 600}, {"99999999999", 600},
      {"+5", 600},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(panel_keep_seconds(c.value), c.seconds) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace brindlewick
