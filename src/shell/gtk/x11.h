#pragma once

#include <cstdint>

typedef struct _GdkWindow GdkWindow;

namespace brindlewick {

// Kept apart because Xlib's macros (Status, None, Bool) clash with ours.

// The X server's current time, so that a window raised from a D-Bus call (no
// input event to take a timestamp from) still gets the focus. 0 elsewhere.
std::uint32_t x11_server_time(GdkWindow* window);

// Whether the X server has the keyboard focus on `window` or inside it (or,
// where the focus follows the pointer, the pointer over it): the server's
// present state, ahead of any focus event still on its way. False elsewhere.
bool x11_focus_within(GdkWindow* window);

}  // namespace brindlewick
