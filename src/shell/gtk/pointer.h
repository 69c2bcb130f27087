#pragma once

#include <optional>

namespace brindlewick {

struct PointerPosition {
  int x = 0;
  int y = 0;
};

// Where the pointer is, in GDK's coordinates (scaled pixels, as the panel is
// placed in), when this process can see it: not in a Wayland session, where
// Xwayland knows the pointer only while it is over an X window and a click
// on the shell's own bar leaves an old position behind. Main thread only.
std::optional<PointerPosition> pointer_position();

}  // namespace brindlewick
