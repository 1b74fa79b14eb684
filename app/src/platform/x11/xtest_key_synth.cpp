#include "platform/x11/xtest_key_synth.hpp"

#include "platform/x11/x_connection.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <string_view>
#include <vector>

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

bool is_wayland_session() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* session = std::getenv("XDG_SESSION_TYPE");
  return (wayland && *wayland) || (session && std::string_view(session) == "wayland");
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

KeySym keysym_of(const KeyRef& key) {
  if (const auto* named = std::get_if<NamedKey>(&key)) {
    switch (*named) {
      case NamedKey::Return:
        return XK_Return;
      case NamedKey::Tab:
        return XK_Tab;
      case NamedKey::Delete:
        return XK_BackSpace;
      case NamedKey::Shift:
        return XK_Shift_L;
      case NamedKey::Option:
      case NamedKey::Command:
        return XK_Control_L;
      case NamedKey::Insert:
        return XK_Insert;
    }
  }
  char32_t c = std::get<char32_t>(key);
  // Latin-1 characters are their own keysyms; the rest of Unicode sits at 0x01000000 + code point.
  return c < 0x100 ? static_cast<KeySym>(c) : static_cast<KeySym>(0x01000000 + c);
}

class XTestKeySynth : public KeySynth {
 public:
  explicit XTestKeySynth(Display* display) : display_(display) {}

  // The connection stays open for the next operation.
  ~XTestKeySynth() override {
    if (held_.empty()) return;
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) XTestFakeKeyEvent(display_, *it, False, CurrentTime);
    XSync(display_, False);
  }

  Result press(const KeyRef& key) override {
    auto code = keycode(key);
    if (!code) return std::unexpected(code.error());
    if (auto r = post(*code, true, key); !r) return r;
    held_.push_back(*code);
    return {};
  }

  Result release(const KeyRef& key) override {
    auto code = keycode(key);
    if (!code) return std::unexpected(code.error());
    if (auto r = post(*code, false, key); !r) return r;
    forget_last_press(held_, *code);
    return {};
  }

  // Down and up go in one round trip: a refused press makes the release a no-op, and the click
  // fails either way.
  Result click(const KeyRef& key) override {
    auto code = keycode(key);
    if (!code) return std::unexpected(code.error());
    return post(*code, true, key, true);
  }

 private:
  std::expected<KeyCode, std::string> keycode(const KeyRef& key) {
    KeySym sym = keysym_of(key);
    KeyCode code = XKeysymToKeycode(display_, sym);
    if (code == 0 && std::holds_alternative<char32_t>(key)) code = ansi_keycode(std::get<char32_t>(key));
    if (code == 0) return std::unexpected("the keyboard layout has no key for " + key_name(key));
    return code;
  }

  // Posts one key event (with `and_release`, its release too) and waits for the server to take
  // it, so a refusal is seen here.
  Result post(KeyCode code, bool down, const KeyRef& key, bool and_release = false) {
    auto* previous = XSetErrorHandler(record_x_error);
    g_checked = display_;
    g_error.clear();
    bool sent = XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime) != 0;
    if (and_release) sent = XTestFakeKeyEvent(display_, code, False, CurrentTime) != 0 && sent;
    XSync(display_, False);
    g_checked = nullptr;
    XSetErrorHandler(previous);
    if (x_connection_broken()) return std::unexpected(std::string("the connection to the X server broke"));
    if (!sent || !g_error.empty()) {
      return std::unexpected(std::string("the X server refused the ") +
                             (and_release ? "click" : down ? "press" : "release") + " of " +
                             key_name(key) + (g_error.empty() ? "" : ": " + g_error));
    }
    return {};
  }

  Display* display_;
  std::vector<KeyCode> held_;
};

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
  return std::make_unique<XTestKeySynth>(*display);
}

}  // namespace heron::platform
