// What the Linux backends share: which kind of session this is, which applications are terminals,
// and one table from the keys of edit operations to XKB keysyms, for XTest, the remote desktop
// portal and text typed key by key.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "injector/key_synth.hpp"

namespace heron::platform {

// Whether this process runs in a Wayland session: WAYLAND_DISPLAY is set and not empty, or the
// login manager says so (XDG_SESSION_TYPE=wayland; the compositor's socket is then the default
// wayland-0). Decided here alone: the backend chosen at start and the X11 synthesiser's refusal
// agree.
bool is_wayland_session();

// Whether an application is a terminal emulator, by the WM_CLASS name or class of its X11 window or
// by its Wayland app id (case does not matter). Terminals paste and edit their line with keys of
// their own.
bool is_terminal_app(std::string_view name);

// Keysyms of the named keys. Command and Option are Control (so Option+Delete deletes a word),
// Delete is BackSpace.
std::uint32_t keysym_of(NamedKey key);
// The keysym that types `c`: Return for a line feed, Tab for a tab, otherwise XKB's keysym of the
// character (its legacy keysym where it has one, else 0x01000000 plus its code point); 0 for a
// character no keysym types (a control character, a surrogate).
std::uint32_t keysym_of(char32_t c);
std::uint32_t keysym_of(const KeyRef& key);

// The keysyms that type UTF-8 `text` one character at a time. The error names the first thing that
// cannot be typed: invalid UTF-8, or a character without a keysym.
std::expected<std::vector<std::uint32_t>, std::string> keysyms_of_text(std::string_view text);

}  // namespace heron::platform
