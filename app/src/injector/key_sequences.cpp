#include "injector/key_sequences.hpp"

#include <ranges>
#include <utility>

#include "lib/log.hpp"

namespace heron {

namespace {

// Puts back what the pasteboard held before our write, unless someone has copied since: whatever
// the user copied meanwhile is theirs to keep.
void restore(Pasteboard& board, SavedPasteboard& saved) {
  if (!board.holds_last_write()) return;
  board.put_back(std::move(saved));  // a failed write-back leaves it cleared
}

// The pasteboard is about to lose what could not be saved: said once, with what it was.
SavedPasteboard save(Pasteboard& board) {
  SavedPasteboard saved = board.save();
  if (!saved.lost.empty()) {
    std::string lost;
    for (const auto& name : saved.lost) lost += (lost.empty() ? "" : " ") + name;
    log::warn(log::kInjector, "injector.clipboard_not_saved_whole", {{"lost", lost}});
  }
  return saved;
}

// Posts the paste chord. `sent` tells whether the paste key itself went out, so that the text may
// be being read even when the chord then failed.
InjectResult paste_chord(KeySynth& keys, const PasteKeys& paste, bool& sent) {
  for (NamedKey modifier : paste.modifiers) {
    if (auto r = checked(keys.press(modifier)); !r) return r;
  }
  if (auto r = checked(keys.click(paste.key)); !r) return r;
  sent = true;
  for (NamedKey modifier : std::views::reverse(paste.modifiers)) {
    if (auto r = checked(keys.release(modifier)); !r) return r;
  }
  return {};
}

}  // namespace

InjectResult stopped() { return std::unexpected(InjectError{InjectError::Kind::Stopped, std::string(kStoppedDetail)}); }

InjectResult checked(const KeySynth::Result& r) {
  if (!r) return std::unexpected(InjectError{InjectError::Kind::Keyboard, r.error()});
  return {};
}

InjectResult chord(KeySynth& keys, std::vector<NamedKey> modifiers, const KeyRef& key) {
  std::size_t pressed = 0;
  InjectResult result;
  for (; pressed < modifiers.size(); ++pressed) {
    if (result = checked(keys.press(modifiers[pressed])); !result) break;
  }
  if (result) result = checked(keys.click(key));
  while (pressed > 0) {
    auto released = checked(keys.release(modifiers[--pressed]));
    if (result && !released) result = released;
  }
  return result;
}

InjectResult paste_text(const std::string& text, KeySynth& keys, Pasteboard& board, const PasteSteps& steps) {
  Pasteboard* also = steps.also;
  SavedPasteboard saved = save(board);
  SavedPasteboard saved_also = also ? save(*also) : SavedPasteboard{};
  if (auto w = board.write_text(text, Retention::Transient); !w) {
    return std::unexpected(InjectError{InjectError::Kind::Clipboard, w.error()});
  }
  // From here on the dictated text is on the clipboard, and every way out puts back what was
  // there: a failed keystroke must not leave it for the user's next paste.
  auto put_back = [&] {
    restore(board, saved);
    if (also) restore(*also, saved_also);
  };
  if (also) {
    if (auto w = also->write_text(text, Retention::Transient); !w) {
      put_back();
      return std::unexpected(InjectError{InjectError::Kind::Clipboard, w.error()});
    }
  }
  if (steps.before_keys) steps.before_keys();

  bool sent = false;
  InjectResult pasted = paste_chord(keys, steps.keys, sent);
  // Once the paste key went out, the target may be reading the text: it stays until it has.
  if (sent && steps.await_read) steps.await_read();
  put_back();
  return pasted;
}

InjectResult terminal_delete_words(std::uint32_t n, KeySynth& keys, const InjectBackend& backend) {
  for (std::uint32_t i = 0; i < n; ++i) {
    if (backend.stop_requested()) return stopped();
    if (auto r = chord(keys, {NamedKey::Command}, U'w'); !r) return r;
  }
  return {};
}

InjectResult terminal_clear_line(KeySynth& keys) { return chord(keys, {NamedKey::Command}, U'u'); }

}  // namespace heron
