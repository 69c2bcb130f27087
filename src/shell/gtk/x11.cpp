#include "shell/gtk/x11.h"

#include <gdk/gdkx.h>

namespace brindlewick {

std::uint32_t x11_server_time(GdkWindow* window) {
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return 0;
  return gdk_x11_get_server_time(window);
}

}  // namespace brindlewick
