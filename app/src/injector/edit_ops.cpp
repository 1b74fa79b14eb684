#include "injector/edit_ops.hpp"

#include <utility>

#include "lib/log.hpp"

namespace heron {

namespace {

using Result = std::expected<void, InjectError>;

std::unexpected<InjectError> keyboard_error(std::string detail) {
  return std::unexpected(InjectError{InjectError::Kind::Keyboard, std::move(detail)});
}

Result stopped() { return std::unexpected(InjectError{InjectError::Kind::Stopped, std::string(kStoppedDetail)}); }

Result checked(const KeySynth::Result& r) {
  if (!r) return keyboard_error(r.error());
  return {};
}

// Press `modifier`, click `key`, release `modifier`. The release is posted even when the click
// failed, and then the click's error is the one returned.
Result chord(KeySynth& keys, NamedKey modifier, const KeyRef& key) {
  if (auto r = checked(keys.press(modifier)); !r) return r;
  auto clicked = checked(keys.click(key));
  auto released = checked(keys.release(modifier));
  if (!clicked) return clicked;
  return released;
}

std::uint32_t repetitions(const op::Backspace& b) {
  std::uint32_t n = b.count.value_or(1);
  if (n == 0) return 1;
  return std::min(n, kMaxBackspaceCount);
}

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
Result paste_chord(KeySynth& keys, bool terminal, bool& sent) {
  const NamedKey modifier = terminal ? NamedKey::Shift : NamedKey::Command;
  const KeyRef key = terminal ? KeyRef(NamedKey::Insert) : KeyRef(U'v');
  if (auto r = checked(keys.press(modifier)); !r) return r;
  if (auto r = checked(keys.click(key)); !r) return r;
  sent = true;
  return checked(keys.release(modifier));
}

Result paste(const std::string& text, KeySynth& keys, Pasteboard& board, InjectBackend& backend) {
  if (text.empty()) return {};
  log::debug(log::kInjector, "injector.insert", {{"len", text.size()}});

  // Terminals do not paste on Control+V (it is a control character there): they paste the
  // primary selection on Shift+Insert, so the text goes on both selections.
  Pasteboard* primary = backend.focused_kind() == FocusKind::Terminal ? board.primary() : nullptr;

  SavedPasteboard saved = save(board);
  SavedPasteboard saved_primary = primary ? save(*primary) : SavedPasteboard{};
  if (auto w = board.write_text(text, Retention::Transient); !w) {
    return std::unexpected(InjectError{InjectError::Kind::Clipboard, w.error()});
  }
  // From here on the dictated text is on the clipboard, and every way out puts back what was
  // there: a failed keystroke must not leave it for the user's next paste.
  auto put_back = [&] {
    restore(board, saved);
    if (primary) restore(*primary, saved_primary);
  };
  if (primary) {
    if (auto w = primary->write_text(text, Retention::Transient); !w) {
      put_back();
      return std::unexpected(InjectError{InjectError::Kind::Clipboard, w.error()});
    }
  }
  backend.before_paste_keys();

  bool sent = false;
  Result pasted = paste_chord(keys, primary != nullptr, sent);
  // Once the paste key went out, the target may be reading the text: it stays until it has.
  if (sent) backend.await_paste_read();
  put_back();
  return pasted;
}

// Command is the Control key off macOS, and terminals are only told apart on X11: there Control+U
// is the line editor's kill-line.
Result clear_field(KeySynth& keys, InjectBackend& backend) {
  if (backend.focused_kind() == FocusKind::Terminal) return chord(keys, NamedKey::Command, U'u');
  if (auto r = chord(keys, NamedKey::Command, U'a'); !r) return r;
  backend.pause(kClearSettle);
  return checked(keys.click(NamedKey::Delete));
}

// Control+W is a terminal's word erase; Option+Delete (Control+BackSpace off macOS) a field's.
Result delete_words(std::uint32_t n, KeySynth& keys, InjectBackend& backend) {
  const bool terminal = backend.focused_kind() == FocusKind::Terminal;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (backend.stop_requested()) return stopped();
    auto r = terminal ? chord(keys, NamedKey::Command, U'w') : chord(keys, NamedKey::Option, NamedKey::Delete);
    if (!r) return r;
  }
  return {};
}

Result run_sequence(const DesktopOp& op, KeySynth& keys, Pasteboard& board, InjectBackend& backend) {
  struct Visitor {
    KeySynth& keys;
    Pasteboard& board;
    InjectBackend& backend;

    Result operator()(const op::Insert& o) { return paste(o.text, keys, board, backend); }
    Result operator()(const op::Backspace& o) {
      if (o.scope == BackspaceScope::Word) return delete_words(repetitions(o), keys, backend);
      for (std::uint32_t i = 0, n = repetitions(o); i < n; ++i) {
        if (backend.stop_requested()) return stopped();
        if (auto r = checked(keys.click(NamedKey::Delete)); !r) return r;
      }
      return {};
    }
    Result operator()(const op::NewLine&) { return checked(keys.click(NamedKey::Return)); }
    Result operator()(const op::NewParagraph&) {
      if (auto r = checked(keys.click(NamedKey::Return)); !r) return r;
      return checked(keys.click(NamedKey::Return));
    }
    Result operator()(const op::NextField&) { return checked(keys.click(NamedKey::Tab)); }
    Result operator()(const op::PreviousField&) { return chord(keys, NamedKey::Shift, NamedKey::Tab); }
    Result operator()(const op::ClearField&) { return clear_field(keys, backend); }
  };
  return std::visit(Visitor{keys, board, backend}, op);
}

}  // namespace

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

std::expected<void, InjectError> within_limits(const DesktopOp& op) {
  const auto* insert = std::get_if<op::Insert>(&op);
  if (!insert || insert->text.size() <= kMaxInsertBytes) return {};
  return std::unexpected(InjectError{InjectError::Kind::TooLong,
                                     "the text is " + std::to_string(insert->text.size()) + " bytes, more than the " +
                                         std::to_string(kMaxInsertBytes) + " one insert may carry; nothing was typed"});
}

std::expected<void, InjectError> perform_op(const DesktopOp& op, InjectBackend& backend, StopCheck stop) {
  if (auto r = within_limits(op); !r) return r;
  backend.set_stop_check(std::move(stop));
  struct Unset {
    InjectBackend& backend;
    ~Unset() { backend.set_stop_check({}); }
  } unset{backend};
  auto keys = backend.create_synth();
  if (!keys) return std::unexpected(InjectError{InjectError::Kind::Init, keys.error()});
  auto board = backend.open_pasteboard();
  if (!board) return std::unexpected(InjectError{InjectError::Kind::Clipboard, board.error()});
  // Both go out of scope on every way out; the synthesiser releases whatever it still holds.
  return run_sequence(op, **keys, **board, backend);
}

}  // namespace heron
