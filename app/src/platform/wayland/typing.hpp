// Text typed key by key through the portal, where the compositor gives no clipboard access
// (GNOME): the insert verb of that route, and the pasteboard it has instead of a clipboard.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "injector/inject_backend.hpp"
#include "injector/pasteboard.hpp"

namespace heron::platform::wayland {

// The keysyms every layout of an XKB keymap can produce (on some key, at some level); nullopt
// when the keymap cannot be read.
std::optional<std::set<std::uint32_t>> typable_keysyms(std::string_view keymap);

// The keysyms that type `text` (UTF-8), or why not: invalid UTF-8, or the first character that
// has none in `typable`.
std::expected<std::vector<std::uint32_t>, std::string> keysyms_for(std::string_view text,
                                                                   const std::set<std::uint32_t>& typable);

class PortalKeyboard;

// Types `text` through `keyboard`, one keysym at a time, from a thread of its own while the calling
// (main) thread runs its event loop and asks `backend.stop_requested()`: once it answers true, no
// further key goes out and the keys held are released. `keymap` is the user's keyboard layout (XKB
// text): nothing is typed unless it can type every character.
InjectResult type_text(std::string_view text, const std::optional<std::string>& keymap, PortalKeyboard& keyboard,
                       const InjectBackend& backend);

// The pasteboard of a compositor without clipboard access: it holds nothing and takes nothing.
std::unique_ptr<Pasteboard> make_no_clipboard();

}  // namespace heron::platform::wayland
