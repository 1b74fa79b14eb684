#include "platform/linux_desktop.hpp"

#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/text.hpp"

namespace heron::platform {

namespace {

// Terminal emulators by the instance or class part of their X11 windows' WM_CLASS, or by their
// Wayland app id, lower case. A terminal missing here gets Control+V, which it reads as a control
// character: add it here.
constexpr std::string_view kTerminalClasses[] = {
    "xterm",          "uxterm",        "urxvt",           "rxvt",
    "urxvt-256color", "st",            "st-256color",     "stterm",
    "stterm-256color", "gnome-terminal", "gnome-terminal-server", "org.gnome.terminal",
    "konsole",        "org.kde.konsole", "kitty",         "alacritty",
    "xfce4-terminal", "terminator",    "tilix",           "com.gexperts.tilix",
    "lxterminal",     "mate-terminal", "qterminal",       "terminology",
    "sakura",         "guake",         "tilda",           "yakuake",
    "eterm",          "aterm",         "mlterm",          "kgx",
    "org.gnome.console", "ptyxis",     "org.gnome.ptyxis", "wezterm",
    "org.wezfurlong.wezterm", "foot",  "footclient",      "cool-retro-term",
    "org.codeberg.dnkl.foot", "contour",        "ghostty",       "com.mitchellh.ghostty", "deepin-terminal",
    "io.elementary.terminal", "roxterm", "termite",       "lilyterm",
    "cosmic-term",
};

}  // namespace

bool is_wayland_session() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* session = std::getenv("XDG_SESSION_TYPE");
  return (display && *display) || (session && std::string_view(session) == "wayland");
}

bool is_terminal_app(std::string_view name) {
  std::string lower(name);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::ranges::find(kTerminalClasses, lower) != std::ranges::end(kTerminalClasses);
}

std::uint32_t keysym_of(NamedKey key) {
  switch (key) {
    case NamedKey::Return:
      return XKB_KEY_Return;
    case NamedKey::Tab:
      return XKB_KEY_Tab;
    case NamedKey::Delete:
      return XKB_KEY_BackSpace;
    case NamedKey::Shift:
      return XKB_KEY_Shift_L;
    case NamedKey::Option:
    case NamedKey::Command:
      return XKB_KEY_Control_L;
    case NamedKey::Insert:
      return XKB_KEY_Insert;
  }
  return XKB_KEY_NoSymbol;
}

std::uint32_t keysym_of(char32_t c) {
  if (c == U'\n') return XKB_KEY_Return;
  if (c == U'\t') return XKB_KEY_Tab;
  // XKB gives keysyms to C0 controls (BackSpace for U+0008, Escape for U+001B) and DEL: a text
  // carrying one must not press those keys.
  if (c < 0x20 || c == 0x7F) return XKB_KEY_NoSymbol;
  return xkb_utf32_to_keysym(c);
}

std::uint32_t keysym_of(const KeyRef& key) {
  if (const auto* named = std::get_if<NamedKey>(&key)) return keysym_of(*named);
  return keysym_of(std::get<char32_t>(key));
}

std::expected<std::vector<std::uint32_t>, std::string> keysyms_of_text(std::string_view text) {
  std::vector<std::uint32_t> out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    auto c = text::next_utf8(text, at);
    if (!c) return std::unexpected("the text is not valid UTF-8 at byte " + std::to_string(start));
    std::uint32_t sym = keysym_of(*c);
    if (sym == XKB_KEY_NoSymbol) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(*c));
      return std::unexpected(std::string("no key types the character ") + code);
    }
    out.push_back(sym);
  }
  return out;
}

}  // namespace heron::platform
