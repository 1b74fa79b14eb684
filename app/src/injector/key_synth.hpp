// The keyboard-event synthesiser that edit operations post their keys through, and the held-keys
// bookkeeping every platform synthesiser shares.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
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

// The keys a synthesiser holds down, by platform code, released in reverse order when this goes.
// Every press, release and click goes through it, so that nothing pressed outlives the synthesiser.
template <class Code>
class HeldKeys {
 public:
  // Posts one key event; the error says why it was not taken.
  using Post = std::function<KeySynth::Result(Code code, bool down)>;

  explicit HeldKeys(Post post) : post_(std::move(post)) {}
  ~HeldKeys() { release_all(); }
  HeldKeys(const HeldKeys&) = delete;
  HeldKeys& operator=(const HeldKeys&) = delete;

  KeySynth::Result press(Code code) {
    if (auto r = post_(code, true); !r) return r;
    held_.push_back(code);
    return {};
  }

  KeySynth::Result release(Code code) {
    if (auto r = post_(code, false); !r) return r;
    forget_last_press(held_, code);
    return {};
  }

  // Held between down and up: an up that was not taken is posted again on the way out.
  KeySynth::Result click(Code code) {
    if (auto r = press(code); !r) return r;
    return release(code);
  }

  void release_all() {
    while (!held_.empty()) {
      Code code = held_.back();
      held_.pop_back();
      (void)post_(code, false);
    }
  }

 private:
  Post post_;
  std::vector<Code> held_;
};

// A synthesiser that maps each key to a platform code and posts code events through HeldKeys.
// Errors read "the press of Return failed: <why>".
template <class Code>
class MappedKeySynth final : public KeySynth {
 public:
  // The code of a key, or why the platform has none.
  using Map = std::function<std::expected<Code, std::string>(const KeyRef& key)>;

  MappedKeySynth(Map map, typename HeldKeys<Code>::Post post) : map_(std::move(map)), keys_(std::move(post)) {}

  Result press(const KeyRef& key) override { return act("press", key, &HeldKeys<Code>::press); }
  Result release(const KeyRef& key) override { return act("release", key, &HeldKeys<Code>::release); }
  Result click(const KeyRef& key) override { return act("click", key, &HeldKeys<Code>::click); }

 private:
  Result act(const char* action, const KeyRef& key, Result (HeldKeys<Code>::*step)(Code)) {
    auto code = map_(key);
    if (!code) return std::unexpected(code.error());
    if (auto r = (keys_.*step)(*code); !r) {
      return std::unexpected(std::string("the ") + action + " of " + key_name(key) + " failed: " + r.error());
    }
    return {};
  }

  Map map_;
  HeldKeys<Code> keys_;  // last: released while the map and whatever `post` uses still exist
};

}  // namespace heron
