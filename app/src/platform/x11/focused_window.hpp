// The window that has the keyboard focus on X11, and whether it belongs to a terminal emulator.
#pragma once

#include <X11/Xlib.h>

#include <string_view>

namespace heron::platform {

struct FocusedWindow {
  // The focus window itself, 0 when nothing (or the root) has the focus.
  Window window = 0;
  // Its application is a terminal emulator, known by the WM_CLASS of its top-level window
  // (is_terminal_app).
  bool terminal = false;
};

// One look-up on `display`: the focus, the window under the pointer when the focus follows it.
FocusedWindow focused_window(Display* display);

}  // namespace heron::platform
