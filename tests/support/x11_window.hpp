// Asks an X11 window to close the way a window manager's close button does (WM_DELETE_WINDOW).
#pragma once

#include <string>

namespace heron::test {

bool request_window_close(const std::string& display, unsigned long window);

}  // namespace heron::test
