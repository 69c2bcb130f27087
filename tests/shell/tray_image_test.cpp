/*
 * Checks the tray icon's path from PNG files to pixels ready for a host. decode_tray_pixmaps gives
 * square RGBA pixmaps or an error text, pixmap_for_slot picks one of them for a slot, and
 * to_argb32_network_order rearranges the bytes. Two tests judge the embedded icon itself; the
 * others use images made on the spot, bare sizes or a few bytes.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/gtk/assets.h"
#include "shell/gtk/tray.h"

namespace brindlewick {
namespace {

std::vector<TrayPixmap> embedded_icon() {
  auto pixmaps = decode_tray_pixmaps(tray_icon_pngs());
  // An ASSERT cannot be used in a function that returns a value, so a failed decode is recorded
  // here and the caller gets an empty list. The error is read only when the check fails.
  EXPECT_TRUE(pixmaps.has_value()) << pixmaps.error();
  return pixmaps ? *pixmaps : std::vector<TrayPixmap>{};
}

TEST(TrayIcon, ComesInEverySizeHostsAskFor) {
  std::vector<int> sizes;
  for (const auto& pixmap : embedded_icon()) sizes.push_back(pixmap.size);
  // 16, 22, 24, 32 and 48, and twice those for scaled desktops.
  EXPECT_EQ(sizes, (std::vector<int>{16, 22, 24, 32, 44, 48, 64, 96}));
}

// Hosts put the icon on bars of any colour, unscaled: at every size it must
// stand out on a white bar and on a black one, and lie on whole pixels (a
// half-transparent edge is what looks soft and faint).
TEST(TrayIcon, EverySizeIsCrispAndStandsOutOnLightAndDarkBars) {
  for (const auto& pixmap : embedded_icon()) {
    int partial = 0;
    int on_white = 0;
    int on_black = 0;
    // Pixels are packed as four bytes each with no padding between rows, so one index walks the
    // whole image.
    for (std::size_t i = 0; i < pixmap.rgba.size(); i += 4) {
      const int alpha = pixmap.rgba[i + 3];
      if (alpha != 0 && alpha != 255) ++partial;
      // Brightness in whole numbers, weighted 3:6:1. Pure red gives 255 * 3 / 10 = 76 and counts
      // as dark; pure green gives 153 and counts as light.
      const int grey = (pixmap.rgba[i] * 3 + pixmap.rgba[i + 1] * 6 + pixmap.rgba[i + 2]) / 10;
      if (alpha == 255 && grey < 128) ++on_white;
      if (alpha == 255 && grey >= 128) ++on_black;
    }
    const int area = pixmap.size * pixmap.size;
    EXPECT_EQ(partial, 0) << pixmap.size;
    // Dark opaque pixels must cover a sixth of the square, and light ones another sixth. At size
    // 24 the area is 576, so each needs at least 96.
    EXPECT_GE(on_white * 6, area) << "faint on a light bar at " << pixmap.size;
    EXPECT_GE(on_black * 6, area) << "faint on a dark bar at " << pixmap.size;
  }
}

std::vector<unsigned char> png_of(int width, int height) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, 0);
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
  // Copied before g_free, since the buffer belongs to the caller of gdk-pixbuf and is released
  // here.
  std::vector<unsigned char> png(buffer, buffer + size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return png;
}

TEST(DecodeTrayPixmaps, RefusesWhatNoHostCouldShow) {
  const auto square = png_of(4, 4);
  const auto wide = png_of(4, 3);
  const std::vector<unsigned char> junk{'n', 'o', 't', ' ', 'p', 'n', 'g'};
  struct Case {
    // The spans only point into square, wide and junk, which therefore have to outlive the table.
    std::vector<std::span<const unsigned char>> pngs;
    const char* error;  // nullptr: decodes
  };
  const Case cases[] = {
      {{square}, nullptr},
      {{}, "no tray icon"},
      {{square, wide}, "the tray icon is not square: 4 x 3"},
      {{junk}, "cannot decode the tray icon"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_tray_pixmaps(c.pngs);
    if (c.error == nullptr) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error();
      EXPECT_EQ(decoded->at(0).size, 4);
      EXPECT_EQ(decoded->at(0).rgba.size(), 4u * 4 * 4);
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.error;
      // Finding the text at position 0 means the error starts with it; more detail may follow.
      EXPECT_EQ(decoded.error().rfind(c.error, 0), 0u) << decoded.error();
    }
  }
}

TEST(PixmapForSlot, LargestThatFitsElseSmallest) {
  const auto sized = [](std::vector<int> sizes) {
    std::vector<TrayPixmap> pixmaps;
    for (int size : sizes) pixmaps.push_back(TrayPixmap{size, {}});
    return pixmaps;
  };
  struct Case {
    std::vector<int> sizes;
    int slot;
    int shown;
  };
  const Case cases[] = {
      {{16, 22, 24, 32, 44, 48, 64, 96}, 24, 24},  // a size for the slot
      {{16, 22, 24, 32, 44, 48, 64, 96}, 20, 16},  // none: the next smaller, not scaled
      {{16, 22, 24, 32, 44, 48, 64, 96}, 200, 96},
      {{16, 22, 24, 32, 44, 48, 64, 96}, 12, 16},  // nothing fits: the least scaled
      {{48, 32, 22, 16}, 30, 22},                   // in any order
      {{48, 32}, 8, 32},
      {{22}, 16, 22},
  };
  for (const auto& c : cases) {
    const auto pixmaps = sized(c.sizes);
    // The result is an index into the list as given, not a size. For slot 30 in {48, 32, 22, 16}
    // it is 2, which is size 22.
    EXPECT_EQ(pixmaps[pixmap_for_slot(pixmaps, c.slot)].size, c.shown) << "slot " << c.slot;
  }
}

TEST(ToArgb32, NetworkByteOrder) {
  const std::vector<unsigned char> rgba{1, 2, 3, 4, 10, 20, 30, 40};
  // Alpha moves to the front of each pixel: red 1, green 2, blue 3, alpha 4 become 4, 1, 2, 3,
  // whatever the machine's byte order.
  EXPECT_EQ(to_argb32_network_order(rgba), (std::vector<unsigned char>{4, 1, 2, 3, 40, 10, 20, 30}));
}

}  // namespace
}  // namespace brindlewick
