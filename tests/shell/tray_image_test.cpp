#include <gtest/gtest.h>

#include <vector>

#include "shell/gtk/assets.h"
#include "shell/gtk/tray.h"

namespace brindlewick {
namespace {

TEST(OutlineForAnyPanel, WhiteMarksWithADarkRim) {
  // 4 x 3, one half-transparent black pixel at (1,1).
  std::vector<unsigned char> rgba(4 * 3 * 4, 0);
  rgba[(1 * 4 + 1) * 4 + 3] = 128;
  const auto out = outline_for_any_panel(rgba, 4, 3);
  const auto pixel = [&](int x, int y) {
    const auto* p = &out[(static_cast<std::size_t>(y) * 4 + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(1, 1), (std::vector<int>{255, 255, 255, 128}));
  for (auto [x, y] : {std::pair{0, 0}, {1, 0}, {2, 0}, {0, 1}, {2, 1}, {0, 2}, {1, 2}, {2, 2}}) {
    EXPECT_EQ(pixel(x, y), (std::vector<int>{0, 0, 0, 109})) << x << "," << y;
  }
  for (int y = 0; y < 3; ++y) EXPECT_EQ(pixel(3, y)[3], 0) << "beyond the rim, row " << y;
}

TEST(ToArgb32, NetworkByteOrder) {
  const std::vector<unsigned char> rgba{1, 2, 3, 4, 10, 20, 30, 40};
  EXPECT_EQ(to_argb32_network_order(rgba), (std::vector<unsigned char>{4, 1, 2, 3, 40, 10, 20, 30}));
}

TEST(TrayImage, IsTheFortyPixelPng) {
  const auto png = tray_icon_png();
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(png.data()) + 1, 3), "PNG");
  const auto be32 = [&](std::size_t at) {
    return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
  };
  EXPECT_EQ(be32(16), 40);  // IHDR width
  EXPECT_EQ(be32(20), 40);  // IHDR height
  EXPECT_EQ(png[24], 8);    // bit depth
  EXPECT_EQ(png[25], 6);    // RGBA
  EXPECT_EQ(png[28], 0);    // not interlaced
}

}  // namespace
}  // namespace brindlewick
