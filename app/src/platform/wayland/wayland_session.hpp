// One lasting connection of our own to the Wayland compositor, with what the receiver uses of it:
// a virtual keyboard with a keymap we upload, the seat's clipboard through data control, and the
// active window's app id. The connection is independent of the one Qt may have for its windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "injector/pasteboard.hpp"

namespace heron::platform::wayland {

// Which of the globals the receiver can use the compositor advertises.
struct Offers {
  bool seat = false;
  bool virtual_keyboard = false;
  bool data_control = false;
};

class Session {
 public:
  // Connects to the compositor of WAYLAND_DISPLAY and learns its globals; the keyboard and the
  // clipboard device are made by the first use of each. The error names what failed.
  static std::expected<std::unique_ptr<Session>, std::string> connect();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const Offers& offers() const { return offers_; }

  // Makes the virtual keyboard and uploads our keymap, once; the clipboard device, once.
  std::expected<void, std::string> prepare_keyboard();
  std::expected<void, std::string> open_clipboard();
  // False once the compositor has ended the connection or reported a protocol error.
  bool alive() const;

  // The app id of the window that has the keyboard focus, where the compositor tells of toplevel
  // windows (wlroots' foreign toplevel management); nullopt where it does not, or when no window
  // is active.
  std::optional<std::string> active_app_id();

  // Key events of the virtual keyboard, by evdev code; each is checked with a round trip, so a
  // refusal or a lost connection is seen at once. Shift and Control also update the modifier
  // state the compositor announces.
  std::expected<void, std::string> key(std::uint32_t evdev_code, bool down);

  // The clipboard: the first plain text on it; replacing it with our text; emptying it; and
  // whether our last text is still the one on it.
  std::optional<std::string> read_text();
  std::expected<void, std::string> write_text(std::string_view text, Retention retention);
  void clear();
  bool holds_last_write();
  // Every type the clipboard's owner offers, within kMaxSavedPasteboard, and putting them all back
  // (the text types from the text, the others as they were).
  SavedPasteboard save();
  void put_back(SavedPasteboard saved);

  // The keymap (XKB text) of the seat's keyboard as the compositor last announced it; nullopt when
  // the seat has no keyboard or the compositor sent none.
  std::optional<std::string> keyboard_keymap();

  // Waits while answering the compositor (and so serving our clipboard text to whoever pastes).
  void pause(std::chrono::milliseconds duration);

  // The connection's objects; defined in the source file, public only for its event handlers.
  struct State;

 private:
  std::optional<std::string> receive(const std::string& type);
  std::expected<void, std::string> offer(std::optional<std::string> text,
                                         std::vector<std::pair<std::string, std::string>> formats, bool transient);

  explicit Session(std::unique_ptr<State> state);
  std::expected<void, std::string> sync(std::string_view what);

  std::unique_ptr<State> s_;
  Offers offers_;
};

}  // namespace heron::platform::wayland
