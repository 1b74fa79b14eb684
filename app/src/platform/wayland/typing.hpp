// Text typed key by key through the portal, where the compositor gives no clipboard access
// (GNOME). The edit operations still paste: the pasteboard below keeps the text instead of
// publishing it, and the synthesiser types it in place of the Control+V that follows.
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
#include "injector/key_synth.hpp"
#include "injector/pasteboard.hpp"

namespace heron::platform::wayland {

// The keysyms every layout of an XKB keymap can produce (on some key, at some level); nullopt
// when the keymap cannot be read.
std::optional<std::set<std::uint32_t>> typable_keysyms(std::string_view keymap);

// The keysyms that type `text` (UTF-8), or the first character that has none in `typable`.
std::expected<std::vector<std::uint32_t>, std::string> keysyms_for(std::string_view text,
                                                                   const std::set<std::uint32_t>& typable);

// What the pasteboard hands over to the synthesiser.
struct PendingText {
  std::optional<std::vector<std::uint32_t>> keysyms;
};

// read_text: nothing; write_text: checks that the user's layout can type every character and keeps
// the keysyms for the next Control+V; holds_last_write: whether a text is still waiting to be typed.
std::unique_ptr<Pasteboard> make_typing_pasteboard(std::shared_ptr<PendingText> pending,
                                                   std::optional<std::string> keymap);

class PortalKeyboard;

// Wraps the portal's synthesiser `keys`: while text is pending, the Control+V chord types it
// through `keyboard` instead, one keysym at a time, asking `stop` before each one.
std::unique_ptr<KeySynth> make_typing_key_synth(std::unique_ptr<KeySynth> keys, PortalKeyboard& keyboard,
                                               std::shared_ptr<PendingText> pending, StopCheck stop);

}  // namespace heron::platform::wayland
