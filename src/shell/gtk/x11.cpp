#include "shell/gtk/x11.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace brindlewick {

std::uint32_t x11_server_time(GdkWindow* window) {
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return 0;
  return gdk_x11_get_server_time(window);
}

bool x11_focus_within(GdkWindow* window) {
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return false;
  Display* display = GDK_WINDOW_XDISPLAY(window);
  const Window target = GDK_WINDOW_XID(window);
  GdkDisplay* gdk_display = gdk_window_get_display(window);
  // A window on the way may be gone by the time it is asked about.
  gdk_x11_display_error_trap_push(gdk_display);
  Window focus = None;
  int revert_to = 0;
  XGetInputFocus(display, &focus, &revert_to);
  bool within = false;
  if (focus == PointerRoot) {
    Window root = None;
    Window child = None;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned mask = 0;
    within = XQueryPointer(display, target, &root, &child, &root_x, &root_y, &x, &y, &mask) &&
             x >= 0 && y >= 0 && x < gdk_window_get_width(window) &&
             y < gdk_window_get_height(window);
  } else {
    // The focus may sit on a child: GDK's own focus window, for one.
    for (Window at = focus; at != None && !within;) {
      within = at == target;
      Window root = None;
      Window parent = None;
      Window* children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display, at, &root, &parent, &children, &count)) break;
      if (children != nullptr) XFree(children);
      at = at == root ? None : parent;
    }
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  return within;
}

}  // namespace brindlewick
