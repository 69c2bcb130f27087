#pragma once

#include <cstdint>

typedef struct _GdkWindow GdkWindow;

namespace brindlewick {

// The X server's current time, so that a window raised from a D-Bus call (no
// input event to take a timestamp from) still gets the focus. 0 elsewhere.
// Kept apart because Xlib's macros (Status, None, Bool) clash with ours.
std::uint32_t x11_server_time(GdkWindow* window);

}  // namespace brindlewick
