#include "shell/gtk/placement.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace brindlewick {
namespace {

int saturate(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

}  // namespace

int to_pixel(double value) {
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<int>::min())) {
    return std::numeric_limits<int>::min();
  }
  if (value >= static_cast<double>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  return static_cast<int>(value);  // truncates toward zero
}

PanelPosition panel_position(const IconRect& icon, int panel_width, int panel_height) {
  // 64-bit arithmetic: icon coordinates near the 32-bit limits must not wrap.
  const std::int64_t icon_x = to_pixel(icon.x);
  const std::int64_t icon_y = to_pixel(icon.y);
  const std::int64_t icon_width = to_pixel(icon.width);
  const std::int64_t x = icon_x - panel_width / 2 + icon_width / 2;
  const std::int64_t above = icon_y - panel_height;
  return {saturate(x), saturate(above >= 0 ? above : icon_y)};
}

PanelPosition keep_inside(PanelPosition position, int panel_width, int panel_height,
                          const PixelRect& work_area) {
  if (work_area.width <= 0 || work_area.height <= 0) return position;
  const auto clamp_axis = [](std::int64_t at, std::int64_t size, std::int64_t start,
                             std::int64_t length) {
    at = std::min(at, start + length - size);
    return saturate(std::max(at, start));  // the top-left corner wins when too large
  };
  return {clamp_axis(position.x, panel_width, work_area.x, work_area.width),
          clamp_axis(position.y, panel_height, work_area.y, work_area.height)};
}

PanelPosition place_panel(const IconRect& icon, int panel_width, int panel_height,
                          const std::optional<PixelRect>& work_area) {
  const auto position = panel_position(icon, panel_width, panel_height);
  if (!work_area) return position;
  return keep_inside(position, panel_width, panel_height, *work_area);
}

}  // namespace brindlewick
