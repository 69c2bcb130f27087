#pragma once

#include <optional>

namespace brindlewick {

// The tray icon's rectangle as the tray last reported it, in screen pixels.
// Trays that report only the pointer give a rectangle of size zero there.
struct IconRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct PanelPosition {
  int x = 0;
  int y = 0;
  bool operator==(const PanelPosition&) const = default;
};

// A coordinate as a 32-bit integer: NaN is 0, out-of-range values saturate,
// the rest truncate toward zero.
int to_pixel(double value);

// The panel centred on the icon horizontally; above the icon when it fits
// there (y stays non-negative), otherwise with its top level with the icon's.
PanelPosition panel_position(const IconRect& icon, int panel_width, int panel_height);

// Moves a panel at `position` inside `work_area` (the monitor under the icon
// minus the desktop's bars): a keep-above window is kept off the bars by
// nothing else. A panel larger than the area keeps its top-left corner inside.
PanelPosition keep_inside(PanelPosition position, int panel_width, int panel_height,
                          const PixelRect& work_area);

// Both steps; without a known work area the formula's result stands.
PanelPosition place_panel(const IconRect& icon, int panel_width, int panel_height,
                          const std::optional<PixelRect>& work_area);

}  // namespace brindlewick
