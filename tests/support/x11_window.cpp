#include "support/x11_window.hpp"

#include <X11/Xlib.h>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

namespace heron::test {

bool request_window_close(const std::string& display, unsigned long window) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  Status ok = XSendEvent(dpy, window, False, NoEventMask, &ev);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return ok != 0;
}

StartupMessages::StartupMessages(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) throw std::runtime_error("cannot open X display " + display);
  display_ = dpy;
  begin_ = XInternAtom(dpy, "_NET_STARTUP_INFO_BEGIN", False);
  more_ = XInternAtom(dpy, "_NET_STARTUP_INFO", False);
  XSelectInput(dpy, DefaultRootWindow(dpy), PropertyChangeMask);
  XSync(dpy, False);
}

StartupMessages::~StartupMessages() { XCloseDisplay(static_cast<Display*>(display_)); }

// Messages come in pieces of 20 bytes, the first of type _NET_STARTUP_INFO_BEGIN; a NUL ends one.
// (Pieces of different senders could interleave; the tests have one sender at a time.)
void StartupMessages::read_pending() {
  auto* dpy = static_cast<Display*>(display_);
  while (XPending(dpy) > 0) {
    XEvent ev{};
    XNextEvent(dpy, &ev);
    if (ev.type != ClientMessage || ev.xclient.format != 8) continue;
    const Atom type = ev.xclient.message_type;
    if (type != begin_ && type != more_) continue;
    if (type == begin_) partial_.clear();
    const char* bytes = ev.xclient.data.b;
    const char* end = std::find(bytes, bytes + 20, '\0');
    partial_.append(bytes, end);
    if (end != bytes + 20) received_.push_back(std::exchange(partial_, {}));
  }
}

bool StartupMessages::wait_for(const std::string& message, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    read_pending();
    if (std::ranges::find(received_, message) != received_.end()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace heron::test
