// The keymap our virtual keyboard uploads, and where each key the edit operations use sits in it.
// Uploading our own keymap makes the keys mean the same whatever layout the user has chosen:
// Control+V pastes and Control+A selects all on a Cyrillic or a Dvorak layout too.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "injector/key_synth.hpp"

namespace heron::platform::wayland {

// XKB keymap text (format xkb_v1), without the terminating NUL.
std::string_view keymap_text();

// The evdev code of `key` in that keymap: Command and Option are Control, Delete is BackSpace,
// Insert is Insert, and the characters are the letters a to z. nullopt for a character the keymap lacks.
std::optional<std::uint32_t> evdev_code(const KeyRef& key);

// The modifier mask bit the key sets while held (Shift, Control), 0 for other keys.
std::uint32_t modifier_mask(std::uint32_t evdev_code);

}  // namespace heron::platform::wayland
