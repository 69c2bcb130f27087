#include "shell/gtk/pointer.h"

#include <gtk/gtk.h>

#include <cstdlib>

namespace brindlewick {

std::optional<PointerPosition> pointer_position() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland != nullptr && *wayland != '\0') return std::nullopt;
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::nullopt;
  GdkScreen* screen = nullptr;
  PointerPosition at;
  gdk_device_get_position(pointer, &screen, &at.x, &at.y);
  // On another X screen the numbers mean nothing here.
  if (screen != gdk_display_get_default_screen(display)) return std::nullopt;
  return at;
}

}  // namespace brindlewick
