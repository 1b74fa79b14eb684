// The keyboard-event synthesiser that edit operations post their keys through.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace heron {

// Keys named as on a Mac keyboard; each backend maps them to its own platform's keys.
// Insert is only used on X11, where terminals paste on Shift+Insert.
enum class NamedKey : std::uint8_t { Return, Tab, Delete, Shift, Option, Command, Insert };

// A named key, or the key that types this character (unshifted) in the current keyboard layout.
using KeyRef = std::variant<NamedKey, char32_t>;

// "Return", "Shift", … or the character itself ("v"), for logs and error details.
std::string key_name(const KeyRef& key);

// Posts key events to the system-wide event stream, where the focused field receives them.
// Created per operation; destroying it releases every key it pressed and has not released.
class KeySynth {
 public:
  using Result = std::expected<void, std::string>;

  KeySynth() = default;
  KeySynth(const KeySynth&) = delete;
  KeySynth& operator=(const KeySynth&) = delete;
  virtual ~KeySynth() = default;

  // Key down; while a modifier is down, later key events carry it.
  virtual Result press(const KeyRef& key) = 0;
  // Key up.
  virtual Result release(const KeyRef& key) = 0;
  // Key down, then key up.
  virtual Result click(const KeyRef& key) = 0;
};

// For synthesisers' bookkeeping of the keys they hold down: removes the most recent press of
// `code` from `held` (Option and Command share one key on Linux, so a release forgets one press).
template <class Code>
void forget_last_press(std::vector<Code>& held, const std::type_identity_t<Code>& code) {
  if (auto it = std::find(held.rbegin(), held.rend(), code); it != held.rend()) held.erase(std::next(it).base());
}

}  // namespace heron
