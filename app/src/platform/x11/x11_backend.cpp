// The Linux desktop backend: XTest key events on one lasting X connection, and the clipboard
// served by our own selection server on an X11 session.
#include <thread>

#include "injector/key_sequences.hpp"
#include "platform/desktop_backend.hpp"
#include "platform/x11/focused_window.hpp"
#include "platform/x11/selection_server.hpp"
#include "platform/x11/x11_clipboard.hpp"
#include "platform/x11/x_connection.hpp"
#include "platform/x11/xtest_key_synth.hpp"

namespace heron::platform {

namespace {

// After the pasting application has fetched the text, it may ask again: the previous text goes
// back once it has been quiet this long (or as long as it took to fetch the text first, when that
// was longer). Seen under Xvfb: a Qt field asks for TARGETS, then the text; a GTK entry for the
// text alone; Chromium for TARGETS and the text, TARGETS a dozen times more, then the text again,
// and only that second text is inserted: it checks that the clipboard did not change meanwhile and
// pastes nothing when it did. Idle, its second fetch comes 10-15 ms after the first, with TARGETS
// every few milliseconds in between; with both cores busy its fetches came up to 75 ms apart and
// its pauses between two requests reached 46 ms (100 inserts). Twice that keeps a margin and still
// puts the clipboard back sooner than a fixed pause of 150 ms would.
constexpr std::chrono::milliseconds kPasteReadGrace{100};
// When nobody fetches the paste (the focus is on something that does not paste), the previous
// text goes back after this long all the same.
constexpr std::chrono::milliseconds kPasteReadBound{1000};

class X11Backend : public InjectBackend {
 public:
  std::expected<std::unique_ptr<KeySynth>, std::string> create_synth() override { return create_xtest_key_synth(); }
  std::expected<std::unique_ptr<Pasteboard>, std::string> open_pasteboard() override { return open_x11_clipboard(); }

  // The selection server answers paste requests on its own thread, so the main thread may sleep:
  // no other work of the application runs in the middle of an operation.
  void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

  // Terminals paste the primary selection on Shift+Insert (Control+V is a control character
  // there), so the text goes on both selections. Only the application that has the focus (the one
  // receiving the keystroke) fetching the text counts as the paste, not a clipboard manager
  // fetching every new copy, and the previous content goes back once that paste has been read.
  InjectResult insert_text(const std::string& text, KeySynth& keys, Pasteboard& board) override {
    const FocusedWindow focus = look_up_focus();
    Pasteboard* primary = focus.terminal ? board.primary() : nullptr;
    auto server = SelectionServer::get();
    PasteSteps steps{primary ? kShiftInsert : kCommandV, primary, {}, {}};
    steps.before_keys = [&] {
      if (server) (*server)->expect_paste(static_cast<std::uint32_t>(focus.window));
    };
    steps.await_read = [&] {
      if (server) (void)(*server)->wait_for_paste(kPasteReadGrace, kPasteReadBound);
    };
    return paste_text(text, keys, board, steps);
  }

  InjectResult clear_field(KeySynth& keys) override {
    if (look_up_focus().terminal) return terminal_clear_line(keys);
    return InjectBackend::clear_field(keys);
  }

  InjectResult delete_words(std::uint32_t n, KeySynth& keys) override {
    if (look_up_focus().terminal) return terminal_delete_words(n, keys, *this);
    return InjectBackend::delete_words(n, keys);
  }

 private:
  static FocusedWindow look_up_focus() {
    auto display = x_connection();
    return display ? focused_window(*display) : FocusedWindow{};
  }
};

}  // namespace

// The X11 route of make_desktop_backend (linux_backend.cpp).
std::unique_ptr<InjectBackend> make_x11_backend() { return std::make_unique<X11Backend>(); }

void use_accessory_activation_policy() {}

}  // namespace heron::platform
