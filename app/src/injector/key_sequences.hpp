// The key sequences edit operations are made of, for the backends' verbs to build on: a chord, the
// paste round trip through the pasteboard, and a terminal's line editing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "injector/inject_backend.hpp"

namespace heron {

inline constexpr std::string_view kStoppedDetail = "its connection ended or the user signed out";

// The Stopped error of an operation asked to stop.
InjectResult stopped();
// A key action's failure as the operation's Keyboard error.
InjectResult checked(const KeySynth::Result& r);

// Presses `modifiers` in order, clicks `key`, releases them in reverse. The releases are posted
// even when the click failed, and then the click's error is the one returned.
InjectResult chord(KeySynth& keys, std::vector<NamedKey> modifiers, const KeyRef& key);

// The keys that paste, held modifiers first.
struct PasteKeys {
  std::vector<NamedKey> modifiers;
  KeyRef key;
};
// A text field's paste (Control+V off macOS).
inline const PasteKeys kCommandV{{NamedKey::Command}, U'v'};
// An X11 terminal's paste of the primary selection.
inline const PasteKeys kShiftInsert{{NamedKey::Shift}, NamedKey::Insert};
// A Wayland terminal's paste of the clipboard (foot, kitty, Alacritty, GNOME Terminal, Konsole).
inline const PasteKeys kControlShiftV{{NamedKey::Command, NamedKey::Shift}, U'v'};

// How one paste goes on a desktop.
struct PasteSteps {
  PasteKeys keys = kCommandV;
  // Another selection the paste reads instead (the X11 primary selection of a terminal): it gets
  // the text too, and is put back the same way.
  Pasteboard* also = nullptr;
  // Once the text is on the pasteboard, right before the paste keys.
  std::function<void()> before_keys;
  // After the paste key went out; returns when the previous content may be put back.
  std::function<void()> await_read;
};

// Saves the pasteboard (saying once in the log what it could not keep), writes `text` as a transient
// text, pastes it with `steps.keys` and puts back what was there on every way out once the write
// succeeded, unless someone has copied since.
InjectResult paste_text(const std::string& text, KeySynth& keys, Pasteboard& board, const PasteSteps& steps);

// A terminal's line editing: Control+W erases a word, Control+U the line (Control+A is the start of
// the line in a shell, not select-all).
InjectResult terminal_delete_words(std::uint32_t n, KeySynth& keys, const InjectBackend& backend);
InjectResult terminal_clear_line(KeySynth& keys);

}  // namespace heron
