#include "shell/gtk/placement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brindlewick {
namespace {

constexpr int kMax = std::numeric_limits<int>::max();
constexpr int kMin = std::numeric_limits<int>::min();

TEST(ToPixel, TruncatesTowardZeroAndSaturates) {
  struct Case {
    double in;
    int out;
  };
  const Case cases[] = {
      {0.0, 0},      {12.9, 12},     {-12.9, -12},         {std::nan(""), 0},
      {1e300, kMax}, {-1e300, kMin}, {2147483647.5, kMax}, {-2147483648.7, kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(to_pixel(c.in), c.out) << c.in;
}

TEST(PanelPosition, CentresOnTheIconAndGoesAboveWhenItFits) {
  struct Case {
    IconRect icon;
    PanelPosition expected;
  };
  const Case cases[] = {
      // a top bar: the icon's y is small, so the panel's top is level with it
      {{1000, 4, 24, 24}, {1000 - 180 + 12, 4}},
      // a bottom bar: the panel ends at the icon's top edge
      {{1000, 1056, 24, 24}, {832, 1056 - 640}},
      // exactly fitting above counts as fitting (y = 0)
      {{500, 640, 0, 0}, {320, 0}},
      // a pointer, not a rectangle: width 0
      {{700, 300, 0, 0}, {520, 300}},
      // odd widths halve toward zero
      {{100, 10, 25, 25}, {100 - 180 + 12, 10}},
      // near the left edge the formula gives a negative x
      {{20, 10, 0, 0}, {-160, 10}},
      // a display below the main one: the icon's y exceeds the panel's height
      {{300, 1090, 22, 22}, {131, 450}},
      // fractions truncate before use
      {{700.9, 12.7, 24.9, 0}, {700 - 180 + 12, 12}},
      // huge coordinates saturate instead of wrapping
      {{1e12, 5, 0, 0}, {kMax - 180, 5}},
      {{1e12, 5, 1e12, 0}, {kMax, 5}},
      {{-1e12, -1e12, 0, 0}, {kMin, kMin}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(panel_position(c.icon, 360, 640), c.expected)
        << "icon " << c.icon.x << "," << c.icon.y << " " << c.icon.width;
  }
}

TEST(PlacePanel, KeepsThePanelInsideTheWorkArea) {
  // 1920 x 1080 monitor with a 32 px top bar; a second one below it.
  const PixelRect top_bar{0, 32, 1920, 1048};
  const PixelRect lower_monitor{0, 1080, 1920, 1048};
  struct Case {
    IconRect icon;
    PixelRect area;
    PanelPosition expected;
  };
  const Case cases[] = {
      // under a top-bar icon: pushed down off the bar
      {{1000, 8, 0, 0}, top_bar, {820, 32}},
      // icon in the far right corner: pulled left to the edge
      {{1910, 8, 0, 0}, top_bar, {1560, 32}},
      // far left: kept at the left edge instead of going negative
      {{10, 8, 0, 0}, top_bar, {0, 32}},
      // a point low on the screen where the formula leaves the panel crossing the bottom
      {{900, 600, 0, 0}, {0, 0, 1920, 1080}, {720, 440}},
      // the top bar of the lower monitor: the formula puts the panel above the
      // icon, on the other monitor; it comes back under the bar
      {{1000, 1090, 0, 0}, lower_monitor, {820, 1080}},
      // inside already: unchanged
      {{1000, 900, 0, 0}, top_bar, {820, 260}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(place_panel(c.icon, 360, 640, c.area), c.expected) << "icon " << c.icon.x << "," << c.icon.y;
  }
}

TEST(PlacePanel, LargerThanTheAreaKeepsTheTopLeftCornerInside) {
  EXPECT_EQ(place_panel({500, 10, 0, 0}, 360, 640, PixelRect{100, 50, 300, 400}), (PanelPosition{100, 50}));
}

TEST(PlacePanel, WithoutAWorkAreaTheFormulaStands) {
  EXPECT_EQ(place_panel({20, 10, 0, 0}, 360, 640, std::nullopt), (PanelPosition{-160, 10}));
  EXPECT_EQ(place_panel({20, 10, 0, 0}, 360, 640, PixelRect{0, 0, 0, 0}), (PanelPosition{-160, 10}));
}

}  // namespace
}  // namespace brindlewick
