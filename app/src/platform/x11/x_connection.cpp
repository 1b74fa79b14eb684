#include "platform/x11/x_connection.hpp"

#include <X11/Xutil.h>

#include <cstdlib>
#include <string>

namespace heron::platform {

namespace {

Display* g_display = nullptr;
std::string g_name;
bool g_broken = false;
XIOErrorHandler g_other_io_handler = nullptr;

// Xlib's defaults (and Qt's, which ends in them) end the process when a server connection breaks.
// For our connection, returning instead leaves it dead, to be replaced on the next use; other
// connections keep the handler they had.
int on_io_error(Display* display) {
  if (display == g_display) {
    g_broken = true;
    return 0;
  }
  return g_other_io_handler ? g_other_io_handler(display) : 0;
}

void on_io_error_exit(Display* display, void*) {
  if (display == g_display) g_broken = true;
}

}  // namespace

bool x_connection_broken() { return g_broken; }

// Takes in what the server sent since the last use: notices of keyboard layout changes, which the
// key look-ups need, and the end of the stream when the server went away.
void catch_up(Display* display) {
  while (!g_broken && XPending(display) > 0) {
    XEvent ev;
    XNextEvent(display, &ev);
    if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
  }
}

std::expected<Display*, std::string> x_connection() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return std::unexpected("no X display (DISPLAY is not set)");
  if (g_display && !g_broken && g_name == name) {
    catch_up(g_display);
    // A server that ended (perhaps replaced by a new one of the same name) is only seen here.
    if (!g_broken) return g_display;
  }
  if (g_display) XCloseDisplay(g_display);
  g_display = nullptr;
  g_broken = false;
  Display* display = XOpenDisplay(name);
  if (!display) return std::unexpected(std::string("cannot open the X display ") + name);
  XSetIOErrorExitHandler(display, on_io_error_exit, nullptr);
  if (XIOErrorHandler previous = XSetIOErrorHandler(on_io_error); previous != on_io_error) g_other_io_handler = previous;
  g_display = display;
  g_name = name;
  return display;
}

}  // namespace heron::platform
