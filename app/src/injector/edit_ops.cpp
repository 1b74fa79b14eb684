#include "injector/edit_ops.hpp"

#include <utility>

#include "lib/log.hpp"

namespace heron {

namespace {

std::uint32_t repetitions(const op::Backspace& b) {
  std::uint32_t n = b.count.value_or(1);
  if (n == 0) return 1;
  return std::min(n, kMaxBackspaceCount);
}

InjectResult insert(const std::string& text, KeySynth& keys, Pasteboard& board, InjectBackend& backend) {
  if (text.empty()) return {};
  log::debug(log::kInjector, "injector.insert", {{"len", text.size()}});
  return backend.insert_text(text, keys, board);
}

InjectResult run_sequence(const DesktopOp& op, KeySynth& keys, Pasteboard& board, InjectBackend& backend) {
  struct Visitor {
    KeySynth& keys;
    Pasteboard& board;
    InjectBackend& backend;

    InjectResult operator()(const op::Insert& o) { return insert(o.text, keys, board, backend); }
    InjectResult operator()(const op::Backspace& o) {
      if (o.scope == BackspaceScope::Word) return backend.delete_words(repetitions(o), keys);
      for (std::uint32_t i = 0, n = repetitions(o); i < n; ++i) {
        if (backend.stop_requested()) return stopped();
        if (auto r = checked(keys.click(NamedKey::Delete)); !r) return r;
      }
      return {};
    }
    InjectResult operator()(const op::NewLine&) { return checked(keys.click(NamedKey::Return)); }
    InjectResult operator()(const op::NewParagraph&) {
      if (auto r = checked(keys.click(NamedKey::Return)); !r) return r;
      return checked(keys.click(NamedKey::Return));
    }
    InjectResult operator()(const op::NextField&) { return checked(keys.click(NamedKey::Tab)); }
    InjectResult operator()(const op::PreviousField&) { return chord(keys, {NamedKey::Shift}, NamedKey::Tab); }
    InjectResult operator()(const op::ClearField&) { return backend.clear_field(keys); }
  };
  return std::visit(Visitor{keys, board, backend}, op);
}

}  // namespace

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
