// The system headers' AssertMacros.h would otherwise define bare check() and verify() macros.
#define __ASSERT_MACROS_DEFINE_VERSIONS_WITHOUT_UNDERSCORES 0

#include "platform/macos/mac_key_events.hpp"

#include <Carbon/Carbon.h>
#include <libproc.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

namespace heron::platform {

namespace {

// Virtual key codes of the keyboard hardware (the ANSI positions), as Apple documents them.
constexpr CGKeyCode kVirtualReturn = 0x24;
constexpr CGKeyCode kVirtualTab = 0x30;
constexpr CGKeyCode kVirtualDelete = 0x33;
constexpr CGKeyCode kVirtualCommand = 0x37;
constexpr CGKeyCode kVirtualShift = 0x38;
constexpr CGKeyCode kVirtualOption = 0x3A;

// The ANSI key of each letter, used when no installed layout types the letter.
std::optional<CGKeyCode> ansi_letter(char32_t c) {
  struct Entry {
    char letter;
    CGKeyCode code;
  };
  static constexpr Entry kLetters[] = {
      {'a', 0x00}, {'s', 0x01}, {'d', 0x02}, {'f', 0x03}, {'h', 0x04}, {'g', 0x05}, {'z', 0x06},
      {'x', 0x07}, {'c', 0x08}, {'v', 0x09}, {'b', 0x0B}, {'q', 0x0C}, {'w', 0x0D}, {'e', 0x0E},
      {'r', 0x0F}, {'y', 0x10}, {'t', 0x11}, {'o', 0x1F}, {'u', 0x20}, {'i', 0x22}, {'p', 0x23},
      {'l', 0x25}, {'j', 0x26}, {'k', 0x28}, {'n', 0x2D}, {'m', 0x2E},
  };
  for (const auto& e : kLetters) {
    if (c == static_cast<char32_t>(e.letter)) return e.code;
  }
  return std::nullopt;
}

// The modifier state that UCKeyTranslate takes: the Carbon modifier bits shifted down by eight.
constexpr UInt32 kNoModifiers = 0;
constexpr UInt32 kCommandModifier = (cmdKey >> 8) & 0xFF;

// The key that types `c` in the layout of `source` with the given modifier state, if there is one.
// Some layouts switch to another arrangement while Command is held ("Dvorak – QWERTY ⌘"), so a key
// pressed with Command is looked up with Command.
std::optional<CGKeyCode> find_in_layout(TISInputSourceRef source, char32_t c, UInt32 modifiers) {
  if (!source || c > 0xFFFF) return std::nullopt;
  auto data = static_cast<CFDataRef>(TISGetInputSourceProperty(source, kTISPropertyUnicodeKeyLayoutData));
  if (!data) return std::nullopt;  // input methods without a key layout of their own
  auto layout = reinterpret_cast<const UCKeyboardLayout*>(CFDataGetBytePtr(data));
  for (UInt16 code = 0; code < 128; ++code) {
    UInt32 dead_key_state = 0;
    UniChar chars[4] = {};
    UniCharCount length = 0;
    OSStatus status = UCKeyTranslate(layout, code, kUCKeyActionDisplay, modifiers, LMGetKbdType(),
                                     kUCKeyTranslateNoDeadKeysMask, &dead_key_state, 4, &length, chars);
    if (status == noErr && length == 1 && chars[0] == static_cast<UniChar>(c)) return code;
  }
  return std::nullopt;
}

// The current layout first, then the ASCII-capable one (the current input source may be an input
// method such as Japanese), then the ANSI position.
std::optional<CGKeyCode> character_key(char32_t c, UInt32 modifiers) {
  if (TISInputSourceRef current = TISCopyCurrentKeyboardLayoutInputSource()) {
    auto code = find_in_layout(current, c, modifiers);
    CFRelease(current);
    if (code) return code;
  }
  if (TISInputSourceRef ascii = TISCopyCurrentASCIICapableKeyboardLayoutInputSource()) {
    auto code = find_in_layout(ascii, c, modifiers);
    CFRelease(ascii);
    if (code) return code;
  }
  return ansi_letter(c);
}

// The program the login session records as holding Secure Event Input: "name (pid N)". The
// session dictionary names it by the key below; systems that do not are answered with nullopt.
std::optional<std::string> secure_input_holder() {
  CFDictionaryRef session = CGSessionCopyCurrentDictionary();
  if (!session) return std::nullopt;
  std::optional<std::string> holder;
  auto pid_value = static_cast<CFNumberRef>(CFDictionaryGetValue(session, CFSTR("kCGSSessionSecureInputPID")));
  int pid = 0;
  if (pid_value && CFNumberGetValue(pid_value, kCFNumberIntType, &pid) && pid > 0) {
    char name[256] = {};
    const bool named = proc_name(pid, name, sizeof name) > 0 && name[0] != '\0';
    holder = (named ? std::string(name) + " " : std::string()) + "(pid " + std::to_string(pid) + ")";
  }
  CFRelease(session);
  return holder;
}

// The virtual key a Unicode key event is posted with; the event's string is what it types.
constexpr CGKeyCode kUnicodeEventKey = 0;

// One key-down and key-up typing `piece`, with no modifier flags.
KeySynth::Result post_unicode_piece(CGEventSourceRef source, std::u16string_view piece) {
  static_assert(sizeof(char16_t) == sizeof(UniChar));
  for (bool down : {true, false}) {
    CGEventRef event = CGEventCreateKeyboardEvent(source, kUnicodeEventKey, down);
    if (!event) return std::unexpected(std::string("could not create a key event carrying text"));
    CGEventSetFlags(event, 0);
    CGEventKeyboardSetUnicodeString(event, static_cast<UniCharCount>(piece.size()),
                                    reinterpret_cast<const UniChar*>(piece.data()));
    CGEventPost(kCGHIDEventTap, event);
    CFRelease(event);
  }
  return {};
}

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

std::u16string utf16_of(char32_t c) {
  if (c < 0x10000) return std::u16string(1, static_cast<char16_t>(c));
  c -= 0x10000;
  return {static_cast<char16_t>(0xD800 + (c >> 10)), static_cast<char16_t>(0xDC00 + (c & 0x3FF))};
}

CGEventFlags modifier_flag(CGKeyCode code) {
  switch (code) {
    case kVirtualShift:
      return kCGEventFlagMaskShift;
    case kVirtualOption:
      return kCGEventFlagMaskAlternate;
    case kVirtualCommand:
      return kCGEventFlagMaskCommand;
    default:
      return 0;
  }
}

class MacKeySynth : public KeySynth {
 public:
  explicit MacKeySynth(CGEventSourceRef source) : source_(source) {}

  ~MacKeySynth() override {
    while (!held_.empty()) {
      CGKeyCode code = held_.back();
      held_.pop_back();
      (void)post(code, false);
    }
    CFRelease(source_);
  }

  Result press(const KeyRef& key) override {
    if (auto blocked = keys_blocked_reason()) return std::unexpected(*blocked);
    auto code = keycode(key);
    if (!code) return std::unexpected(code.error());
    if (!post(*code, true)) return refused("press", key);
    held_.push_back(*code);
    return {};
  }

  Result release(const KeyRef& key) override {
    auto code = keycode(key);
    if (!code) return std::unexpected(code.error());
    if (!post(*code, false)) return refused("release", key);
    forget_last_press(held_, *code);
    return {};
  }

  // The key is tracked while it is down, so that a key-up that cannot be posted here is posted
  // again when the synthesiser is discarded.
  Result click(const KeyRef& key) override {
    if (auto blocked = keys_blocked_reason()) return std::unexpected(*blocked);
    auto code = keycode(key);
    if (!code) {
      // A character no key types (an emoji, a letter of another script) can still be typed as
      // text, but not as a shortcut: with a modifier down it stays an error.
      const auto* c = std::get_if<char32_t>(&key);
      if (c && flags_ == 0) return post_unicode_piece(source_, utf16_of(*c));
      return std::unexpected(code.error());
    }
    if (!post(*code, true)) return refused("click", key);
    held_.push_back(*code);
    if (!post(*code, false)) return refused("click", key);
    forget_last_press(held_, *code);
    return {};
  }

 private:
  std::expected<CGKeyCode, std::string> keycode(const KeyRef& key) const {
    if (const auto* named = std::get_if<NamedKey>(&key)) {
      switch (*named) {
        case NamedKey::Return:
          return kVirtualReturn;
        case NamedKey::Tab:
          return kVirtualTab;
        case NamedKey::Delete:
          return kVirtualDelete;
        case NamedKey::Shift:
          return kVirtualShift;
        case NamedKey::Option:
          return kVirtualOption;
        case NamedKey::Command:
          return kVirtualCommand;
        case NamedKey::Insert:  // the X11 terminals' paste key; Mac keyboards have none
          return std::unexpected(std::string("no key types Insert on this keyboard"));
      }
    }
    const UInt32 modifiers = (flags_ & kCGEventFlagMaskCommand) != 0 ? kCommandModifier : kNoModifiers;
    if (auto code = character_key(std::get<char32_t>(key), modifiers)) return *code;
    return std::unexpected("no key types " + key_name(key) + " in the current keyboard layout");
  }

  static Result refused(std::string_view action, const KeyRef& key) {
    return std::unexpected("could not post the " + std::string(action) + " of " + key_name(key));
  }

  // One key event carrying the modifiers held down, including this key's own while it is down.
  bool post(CGKeyCode code, bool down) {
    CGEventFlags flag = modifier_flag(code);
    CGEventFlags flags = down ? (flags_ | flag) : (flags_ & ~flag);
    CGEventRef event = CGEventCreateKeyboardEvent(source_, code, down);
    if (!event) return false;
    CGEventSetFlags(event, flags);
    CGEventPost(kCGHIDEventTap, event);
    CFRelease(event);
    flags_ = flags;
    return true;
  }

  CGEventSourceRef source_;
  CGEventFlags flags_ = 0;
  std::vector<CGKeyCode> held_;
};

}  // namespace

std::unique_ptr<KeySynth> make_key_events_synth(CGEventSourceRef source) {
  return std::make_unique<MacKeySynth>(source);
}

std::vector<std::u16string_view> unicode_event_chunks(std::u16string_view text, std::size_t max) {
  std::vector<std::u16string_view> chunks;
  while (!text.empty()) {
    std::size_t n = std::min(max, text.size());
    // The last unit taken would leave its low half for the next piece.
    if (n < text.size() && n > 1 && is_high_surrogate(text[n - 1])) --n;
    chunks.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return chunks;
}

KeySynth::Result post_unicode_text(CGEventSourceRef source, std::u16string_view text) {
  for (std::u16string_view piece : unicode_event_chunks(text)) {
    if (auto blocked = keys_blocked_reason()) return std::unexpected(*blocked);
    if (auto posted = post_unicode_piece(source, piece); !posted) return posted;
  }
  return {};
}

std::optional<std::string> keys_blocked_reason() {
  if (!IsSecureEventInputEnabled()) return std::nullopt;
  std::string reason = "secure event input is on";
  if (auto holder = secure_input_holder()) reason += ", held by " + *holder;
  reason +=
      ": the system passes no typed key to any field while a password field has the focus or a program keeps "
      "secure input on";
  return reason;
}

}  // namespace heron::platform
