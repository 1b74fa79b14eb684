// What edit operations need from the platform: a fresh keyboard synthesiser and pasteboard handle
// per operation, and a way to pause between steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "injector/key_synth.hpp"
#include "injector/pasteboard.hpp"

namespace heron {

// Pause between putting the text on the pasteboard and pasting it.
inline constexpr std::chrono::milliseconds kPasteSettle{20};
// Pause between pasting and putting the previous text back, for the target to read the paste.
inline constexpr std::chrono::milliseconds kPasteRestoreDelay{150};

// Asked between the steps of a long operation (each repetition, each typed key): true once it
// should stop, because its relay connection ended or the user signed out.
using StopCheck = std::function<bool()>;

// What kind of window has the keyboard focus, as far as the keys of an edit operation go.
enum class FocusKind : std::uint8_t {
  // A text field: pastes on Command+V (Control+V), deletes a word with Option+Delete.
  TextField,
  // A terminal emulator (X11): pastes on Shift+Insert from the primary selection, and its line
  // editing deletes a word with Control+W and the line with Control+U.
  Terminal,
};

class InjectBackend {
 public:
  InjectBackend() = default;
  InjectBackend(const InjectBackend&) = delete;
  InjectBackend& operator=(const InjectBackend&) = delete;
  virtual ~InjectBackend() = default;

  // A synthesiser, after checking that the process may post key events (on macOS: accessibility
  // trust, asking the system to show its prompt when missing). The error says why not.
  virtual std::expected<std::unique_ptr<KeySynth>, std::string> create_synth() = 0;
  // A handle on the general pasteboard. The error says why it is unavailable.
  virtual std::expected<std::unique_ptr<Pasteboard>, std::string> open_pasteboard() = 0;
  // Blocks the main thread: an operation runs alone there, and no other work of the application
  // (windows, menus) comes in between its steps. Whoever must answer the pasting application
  // meanwhile (the X11 clipboard) does so on a thread of its own.
  virtual void pause(std::chrono::milliseconds duration) = 0;

  // The kind of window that has the keyboard focus now.
  virtual FocusKind focused_kind() { return FocusKind::TextField; }
  // Called once the text to paste is on the pasteboard, right before the paste keystroke.
  virtual void before_paste_keys() { pause(kPasteSettle); }
  // Called after the paste keystroke; returns when the previous text may be put back.
  virtual void await_paste_read() { pause(kPasteRestoreDelay); }

  // Whether the operation in progress should stop at its next step. Set by perform_op for the
  // length of one operation; synthesisers that type long texts key by key ask it between keys.
  bool stop_requested() const { return stop_ && stop_(); }
  void set_stop_check(StopCheck stop) { stop_ = std::move(stop); }

 private:
  StopCheck stop_;
};

}  // namespace heron
