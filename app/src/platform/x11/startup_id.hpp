// A startup notification id for a window brought forward on X11 because the user acted just now.
#pragma once

#include <string>
#include <string_view>

namespace heron::platform::x11 {

// "<app>-<pid>-<n>_TIME<t>", t being the X server's current time (read from a property change on a
// window of its own, on a connection of its own): a window manager with focus-stealing prevention
// gives the window started with it the focus unless the user has used another window since. Empty
// when there is no X server or it does not answer within a second.
std::string startup_id_now(std::string_view app_id);

// Tells the window manager that the startup sequence `id` is over ("remove: ID=…", broadcast on the
// root window as the startup notification protocol has it), so its launch feedback stops. Does
// nothing without an X server.
void send_startup_remove(std::string_view id);

}  // namespace heron::platform::x11
