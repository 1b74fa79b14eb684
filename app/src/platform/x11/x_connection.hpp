// The receiver's Xlib connection for key events and focus look-ups, kept for the life of the
// process: opening a connection costs far more than a whole edit operation. Main thread only.
#pragma once

#include <X11/Xlib.h>

#include <expected>
#include <string>

namespace heron::platform {

// The open connection to the display DISPLAY names: opened on first use, and opened again when the
// last one broke or DISPLAY names another display. Keyboard layout changes reported since the last
// call are taken in. The error says why there is none.
std::expected<Display*, std::string> x_connection();

// Whether the connection broke (the X server went away) since it was opened.
bool x_connection_broken();

}  // namespace heron::platform
