// A backend that performs nothing and writes down what it was asked to do, one token per step:
//   read  write(hello, transient)  pause(20)  press(Command) click(v) release(Command)  pause(150)
//   write(X)  clear
// A step that was made to fail ends in "!" ("click(a)!"); a key released by the synthesiser's
// destruction reads "auto-release(Option)". Used by tests to check the exact sequences.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "injector/inject_backend.hpp"

namespace heron::platform {

// What has the keyboard focus, as far as the keys of an edit operation go.
enum class FocusKind : std::uint8_t {
  TextField,
  // A terminal emulator as on X11: pastes the primary selection on Shift+Insert, erases with
  // Control+W and Control+U.
  Terminal,
};

struct RecordingOptions {
  // Creation of the synthesiser fails with this detail, as without accessibility trust.
  std::optional<std::string> refuse_synth;
  // The pasteboard cannot be obtained.
  bool pasteboard_unavailable = false;
  // These key actions (press, release or click; counted from 1) fail.
  std::vector<int> failing_key_actions;
  // The n-th pasteboard write (counted from 1) fails, leaving the pasteboard cleared. 0: none.
  int fail_write = 0;
  // Plain text on the pasteboard at the start; nullopt for none.
  std::optional<std::string> pasteboard;
  // During the n-th pause (counted from 1), "the user" copies `user_copy`. 0: nobody does.
  int copy_during_pause = 0;
  std::string user_copy = "copied meanwhile";
  // What has the keyboard focus. With a terminal there is also a primary selection, recorded as
  // "primary:write(…)", "primary:read", "primary:clear".
  FocusKind focus = FocusKind::TextField;
  // Plain text on the primary selection at the start.
  std::optional<std::string> primary;
};

class RecordingBackend : public InjectBackend {
 public:
  explicit RecordingBackend(RecordingOptions options = {});
  ~RecordingBackend() override;

  std::expected<std::unique_ptr<KeySynth>, std::string> create_synth() override;
  std::expected<std::unique_ptr<Pasteboard>, std::string> open_pasteboard() override;
  void pause(std::chrono::milliseconds duration) override;
  // A text field's verbs, or an X11 terminal's when the focus is one.
  InjectResult insert_text(const std::string& text, KeySynth& keys, Pasteboard& board) override;
  InjectResult clear_field(KeySynth& keys) override;
  InjectResult delete_words(std::uint32_t n, KeySynth& keys) override;

  // The steps recorded so far, separated by single spaces.
  std::string transcript() const;
  // The plain text now on the pasteboard.
  std::optional<std::string> pasteboard() const;
  // The plain text now on the primary selection.
  std::optional<std::string> primary() const;
  // Times the synthesiser was refused (each one a permission prompt on macOS).
  int refusals() const;
  // Synthesisers created and not yet destroyed.
  int live_synths() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace heron::platform
