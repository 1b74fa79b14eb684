#include "injector/inject_backend.hpp"

#include "injector/key_sequences.hpp"

namespace heron {

std::string InjectError::text() const {
  switch (kind) {
    case Kind::Init:
      return "init: " + detail;
    case Kind::Clipboard:
      return "clipboard: " + detail;
    case Kind::Keyboard:
      return "keyboard: " + detail;
    case Kind::TooLong:
      return "insert: " + detail;
    case Kind::Stopped:
      return "stopped: " + detail;
  }
  return detail;
}

InjectResult InjectBackend::insert_text(const std::string& text, KeySynth& keys, Pasteboard& board) {
  return paste_text(text, keys, board,
                    {kCommandV, nullptr, [this] { pause(kPasteSettle); }, [this] { pause(kPasteRestoreDelay); }});
}

InjectResult InjectBackend::clear_field(KeySynth& keys) {
  if (auto r = chord(keys, {NamedKey::Command}, U'a'); !r) return r;
  pause(kClearSettle);
  return checked(keys.click(NamedKey::Delete));
}

InjectResult InjectBackend::delete_words(std::uint32_t n, KeySynth& keys) {
  for (std::uint32_t i = 0; i < n; ++i) {
    if (stop_requested()) return stopped();
    if (auto r = chord(keys, {NamedKey::Option}, NamedKey::Delete); !r) return r;
  }
  return {};
}

}  // namespace heron
