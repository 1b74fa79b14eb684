#include "platform/x11/x_connection.hpp"

#include <cstdlib>
#include <string>

namespace heron::platform {

namespace {

Display* g_display = nullptr;
std::string g_name;
bool g_broken = false;

// Xlib's default would end the process when the server connection breaks; returning instead leaves
// the connection dead, to be replaced on the next use.
void on_io_error_exit(Display* display, void*) {
  if (display == g_display) g_broken = true;
}

}  // namespace

bool x_connection_broken() { return g_broken; }

std::expected<Display*, std::string> x_connection() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return std::unexpected("no X display (DISPLAY is not set)");
  if (g_display && !g_broken && g_name == name) return g_display;
  if (g_display) XCloseDisplay(g_display);
  g_display = nullptr;
  g_broken = false;
  Display* display = XOpenDisplay(name);
  if (!display) return std::unexpected(std::string("cannot open the X display ") + name);
  XSetIOErrorExitHandler(display, on_io_error_exit, nullptr);
  g_display = display;
  g_name = name;
  return display;
}

}  // namespace heron::platform
