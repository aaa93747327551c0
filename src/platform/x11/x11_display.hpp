// Connections to the X display for the platform backends.
#pragma once

#include <X11/Xlib.h>

namespace platform {
namespace x11 {

// Opens the display named by DISPLAY. When that is refused and XAUTHORITY is
// not set, the display owner's ~/.Xauthority is tried. Null on failure.
Display* OpenOwnerDisplay();

}  // namespace x11
}  // namespace platform
