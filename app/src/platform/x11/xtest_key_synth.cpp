#include "platform/x11/xtest_key_synth.hpp"

#include "platform/linux_desktop.hpp"
#include "platform/x11/x_connection.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <string_view>

namespace heron::platform {

namespace {

// The error of the last request checked on `g_checked`; Xlib reports errors through one global
// handler, and all of this runs on the main thread.
Display* g_checked = nullptr;
std::string g_error;

int record_x_error(Display* display, XErrorEvent* event) {
  if (display == g_checked) {
    char text[160] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    g_error = text;
  }
  return 0;
}

// Keycodes of the US layout on the usual evdev keymap, for a layout that has no key for a letter
// (Cyrillic, Greek, …): applications still read Control plus that key as the shortcut.
KeyCode ansi_keycode(char32_t c) {
  static constexpr std::string_view kRows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
  static constexpr KeyCode kRowStart[] = {24, 38, 52};
  for (int row = 0; row < 3; ++row) {
    auto at = kRows[row].find(static_cast<char>(c));
    if (c < 0x80 && at != std::string_view::npos) return static_cast<KeyCode>(kRowStart[row] + at);
  }
  return 0;
}

std::expected<KeyCode, std::string> keycode(Display* display, const KeyRef& key) {
  KeyCode code = XKeysymToKeycode(display, keysym_of(key));
  if (code == 0 && std::holds_alternative<char32_t>(key)) code = ansi_keycode(std::get<char32_t>(key));
  if (code == 0) return std::unexpected("the keyboard layout has no key for " + key_name(key));
  return code;
}

// Posts one key event and waits for the server to take it, so a refusal is seen here.
KeySynth::Result post(Display* display, KeyCode code, bool down) {
  auto* previous = XSetErrorHandler(record_x_error);
  g_checked = display;
  g_error.clear();
  bool sent = XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime) != 0;
  XSync(display, False);
  g_checked = nullptr;
  XSetErrorHandler(previous);
  if (x_connection_broken()) return std::unexpected(std::string("the connection to the X server broke"));
  if (!sent || !g_error.empty()) {
    return std::unexpected(std::string("the X server refused it") + (g_error.empty() ? "" : ": " + g_error));
  }
  return {};
}

}  // namespace

std::expected<std::unique_ptr<KeySynth>, std::string> create_xtest_key_synth() {
  if (is_wayland_session()) {
    return std::unexpected(
        "this is a Wayland session, where applications cannot post key events to others; "
        "log in to an X11 session to use the receiver");
  }
  auto display = x_connection();
  if (!display) return std::unexpected(display.error());
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(*display, &event_base, &error_base, &major, &minor)) {
    return std::unexpected(std::string("the X server of display ") + DisplayString(*display) +
                           " has no XTEST extension");
  }
  // The connection stays open for the next operation.
  Display* d = *display;
  return std::make_unique<MappedKeySynth<KeyCode>>([d](const KeyRef& key) { return keycode(d, key); },
                                                   [d](KeyCode code, bool down) { return post(d, code, down); });
}

}  // namespace heron::platform
