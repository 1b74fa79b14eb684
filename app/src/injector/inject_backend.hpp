// What edit operations need from the platform: a fresh keyboard synthesiser and pasteboard handle
// per operation, a way to pause between steps, and the verbs whose keys differ per desktop.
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

// The failure of one edit operation.
struct InjectError {
  enum class Kind : std::uint8_t { Init, Clipboard, Keyboard, TooLong, Stopped };
  Kind kind;
  std::string detail;

  // "init: …", "clipboard: …", "keyboard: …", "insert: …" or "stopped: …".
  std::string text() const;
  bool operator==(const InjectError&) const = default;
};

using InjectResult = std::expected<void, InjectError>;

// Pause between putting the text on the pasteboard and pasting it.
inline constexpr std::chrono::milliseconds kPasteSettle{20};
// Pause between pasting and putting the previous text back, for the target to read the paste.
inline constexpr std::chrono::milliseconds kPasteRestoreDelay{150};
// Pause between select-all and delete when clearing a field.
inline constexpr std::chrono::milliseconds kClearSettle{20};

// Asked between the steps of a long operation (each repetition, each typed key): true once it
// should stop, because its relay connection ended or the user signed out.
using StopCheck = std::function<bool()>;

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

  // Puts a non-empty `text` into the focused field. By default the paste of a text field: the
  // pasteboard saved, the text written, Command+V, the pasteboard put back (paste_text).
  virtual InjectResult insert_text(const std::string& text, KeySynth& keys, Pasteboard& board);
  // Empties the focused field. By default Command+A, a pause, Delete.
  virtual InjectResult clear_field(KeySynth& keys);
  // Deletes `n` words before the cursor, asking stop_requested() before each. By default
  // Option+Delete (Control+BackSpace off macOS) n times.
  virtual InjectResult delete_words(std::uint32_t n, KeySynth& keys);

  // Whether the operation in progress should stop at its next step. Set by perform_op for the
  // length of one operation; verbs that type long texts key by key ask it between keys.
  bool stop_requested() const { return stop_ && stop_(); }
  void set_stop_check(StopCheck stop) { stop_ = std::move(stop); }

 private:
  StopCheck stop_;
};

}  // namespace heron
