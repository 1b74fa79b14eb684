#include "platform/wayland/typing.hpp"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <memory>

#include "injector/edit_ops.hpp"
#include "platform/wayland/portal.hpp"

namespace heron::platform::wayland {

namespace {

constexpr std::uint32_t kReturn = 0xff0d;
constexpr std::uint32_t kTab = 0xff09;

// The next code point of UTF-8 `text` from `at`; nullopt on a malformed sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : 4;
  if (extra == 4 || at + extra >= text.size()) return std::nullopt;
  char32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
  for (std::size_t i = 1; i <= extra; ++i) {
    const auto b = static_cast<unsigned char>(text[at + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  at += extra + 1;
  return c;
}

std::string utf8_of(char32_t c) { return key_name(KeyRef(c)); }

class TypingPasteboard : public Pasteboard {
 public:
  TypingPasteboard(std::shared_ptr<PendingText> pending, std::optional<std::string> keymap)
      : pending_(std::move(pending)), keymap_(std::move(keymap)) {}

  std::optional<std::string> read_text() override { return std::nullopt; }

  std::expected<void, std::string> write_text(std::string_view text, Retention retention) override {
    if (retention == Retention::Ordinary) return {};  // nothing was taken, so nothing is put back
    pending_->keysyms.reset();
    if (!keymap_) return std::unexpected(std::string("wayland: no clipboard access and no keyboard layout to type with"));
    auto typable = typable_keysyms(*keymap_);
    if (!typable) return std::unexpected(std::string("wayland: no clipboard access and the keyboard layout is unreadable"));
    auto syms = keysyms_for(text, *typable);
    if (!syms) return std::unexpected(syms.error());
    pending_->keysyms = std::move(*syms);
    return {};
  }

  void clear() override { pending_->keysyms.reset(); }
  // A text not typed yet (its Control+V failed) is still held, and is cleared on the way out
  // instead of being typed by a later chord.
  bool holds_last_write() override { return pending_->keysyms.has_value(); }

 private:
  std::shared_ptr<PendingText> pending_;
  std::optional<std::string> keymap_;
};

class TypingKeySynth : public KeySynth {
 public:
  TypingKeySynth(std::unique_ptr<KeySynth> keys, PortalKeyboard& keyboard, std::shared_ptr<PendingText> pending,
                 StopCheck stop)
      : keys_(std::move(keys)), keyboard_(keyboard), pending_(std::move(pending)), stop_(std::move(stop)) {}

  Result press(const KeyRef& key) override {
    if (pending_->keysyms && key == KeyRef(NamedKey::Command)) {
      held_back_ = true;  // the Control of the paste chord is not posted
      return {};
    }
    return keys_->press(key);
  }

  Result release(const KeyRef& key) override {
    if (held_back_ && key == KeyRef(NamedKey::Command)) {
      held_back_ = false;
      return {};
    }
    return keys_->release(key);
  }

  Result click(const KeyRef& key) override {
    if (!held_back_ || key != KeyRef(U'v') || !pending_->keysyms) return keys_->click(key);
    auto syms = std::move(*pending_->keysyms);
    pending_->keysyms.reset();
    for (std::uint32_t sym : syms) {
      // Each key is a blocking call on the main thread: a long text must not outlive its purpose.
      if (stop_ && stop_()) return std::unexpected(std::string("typing stopped: ") + std::string(kStoppedDetail));
      if (auto r = keyboard_.keysym(sym, true); !r) return std::unexpected("typing the text failed: " + r.error());
      if (auto r = keyboard_.keysym(sym, false); !r) return std::unexpected("typing the text failed: " + r.error());
    }
    return {};
  }

 private:
  std::unique_ptr<KeySynth> keys_;
  PortalKeyboard& keyboard_;
  std::shared_ptr<PendingText> pending_;
  StopCheck stop_;
  bool held_back_ = false;
};

}  // namespace

std::optional<std::set<std::uint32_t>> typable_keysyms(std::string_view keymap_text) {
  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(
      xkb_context_new(static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES)),
      &xkb_context_unref);
  if (!context) return std::nullopt;
  std::string text(keymap_text);
  std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
      xkb_keymap_new_from_string(context.get(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS),
      &xkb_keymap_unref);
  if (!keymap) return std::nullopt;
  // The layout in use is not known here: a keysym counts only when every layout has it.
  const xkb_layout_index_t layouts = std::max<xkb_layout_index_t>(1, xkb_keymap_num_layouts(keymap.get()));
  std::vector<std::set<std::uint32_t>> per_layout(layouts);
  for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap.get()); key <= xkb_keymap_max_keycode(keymap.get()); ++key) {
    const xkb_layout_index_t key_layouts = xkb_keymap_num_layouts_for_key(keymap.get(), key);
    if (key_layouts == 0) continue;
    for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
      const xkb_layout_index_t own = std::min(layout, key_layouts - 1);
      for (xkb_level_index_t level = 0; level < xkb_keymap_num_levels_for_key(keymap.get(), key, own); ++level) {
        const xkb_keysym_t* syms = nullptr;
        int n = xkb_keymap_key_get_syms_by_level(keymap.get(), key, own, level, &syms);
        for (int i = 0; i < n; ++i) per_layout[layout].insert(syms[i]);
      }
    }
  }
  std::set<std::uint32_t> all = per_layout[0];
  for (std::size_t l = 1; l < per_layout.size(); ++l) {
    std::erase_if(all, [&](std::uint32_t sym) { return !per_layout[l].contains(sym); });
  }
  return all;
}

std::expected<std::vector<std::uint32_t>, std::string> keysyms_for(std::string_view text,
                                                                   const std::set<std::uint32_t>& typable) {
  std::vector<std::uint32_t> out;
  for (std::size_t at = 0; at < text.size();) {
    auto c = next_code_point(text, at);
    if (!c) return std::unexpected(std::string("wayland: the text is not valid UTF-8"));
    std::uint32_t sym = *c == U'\n' ? kReturn : *c == U'\t' ? kTab : xkb_utf32_to_keysym(*c);
    if (sym != kReturn && sym != kTab && (sym == 0 || !typable.contains(sym))) {
      return std::unexpected("wayland: no clipboard access, and the keyboard layout cannot type \"" + utf8_of(*c) + "\"");
    }
    out.push_back(sym);
  }
  return out;
}

std::unique_ptr<Pasteboard> make_typing_pasteboard(std::shared_ptr<PendingText> pending,
                                                   std::optional<std::string> keymap) {
  return std::make_unique<TypingPasteboard>(std::move(pending), std::move(keymap));
}

std::unique_ptr<KeySynth> make_typing_key_synth(std::unique_ptr<KeySynth> keys, PortalKeyboard& keyboard,
                                               std::shared_ptr<PendingText> pending, StopCheck stop) {
  return std::make_unique<TypingKeySynth>(std::move(keys), keyboard, std::move(pending), std::move(stop));
}

}  // namespace heron::platform::wayland
