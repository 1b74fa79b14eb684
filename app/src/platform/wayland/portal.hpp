// Keys through the desktop's RemoteDesktop portal (GNOME, KDE Plasma), keyboard only, and the
// clipboard of the same session where the portal has one. The user is asked once: the portal's
// restore token is kept in a file the shell names (beside the credential file) and shown to the
// portal next time, which then starts the session without asking again. A token is good for one
// start: each start's new token replaces it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "injector/key_synth.hpp"

namespace heron::platform::wayland {

// Whether a portal service is on the session bus (running, or started on demand by the bus).
bool portal_present();

class RemoteClipboard;

struct PortalOptions {
  // Where the restore token is kept; none: the user is asked at every start.
  std::optional<std::filesystem::path> token_file;
  // Called just before a start the portal will answer with its permission dialog: no token to
  // show it, or a portal that keeps no grant.
  std::function<void()> before_asking;
  // Asks for the session's clipboard as well, where the portal offers one.
  bool clipboard = false;
};

class PortalKeyboard {
 public:
  // Opens a session on the session bus: CreateSession, SelectDevices (keyboard; where the portal
  // is version 2 or later, persist_mode 2 and the stored restore token), RequestClipboard when
  // asked for and offered, Start. Once Start has answered, the token shown is spent: the one in
  // the answer replaces it, or, without one, the file goes. Waits for the user's answer to the
  // permission dialog; the error says what failed, refusal included.
  static std::expected<std::unique_ptr<PortalKeyboard>, std::string> open(const PortalOptions& options);
  ~PortalKeyboard();
  PortalKeyboard(const PortalKeyboard&) = delete;
  PortalKeyboard& operator=(const PortalKeyboard&) = delete;

  // False once the portal has closed the session (the screen locked, the user revoked the grant),
  // a key was refused for a closed session, or the portal left the bus.
  bool alive() const;

  // The session's clipboard, where the portal granted one; null otherwise.
  RemoteClipboard* clipboard() const;

  // Posts one key by keysym (NotifyKeyboardKeysym); the error is the portal's.
  std::expected<void, std::string> keysym(std::uint32_t sym, bool down);
  // The same post for another thread: it touches nothing of this object but a copy of the bus
  // connection (which is safe to call from any thread) and the flag that the portal refused a key
  // for a closed session, so it does not ask alive() first.
  std::function<std::expected<void, std::string>(std::uint32_t sym, bool down)> keysym_poster() const;

  struct State;

 private:
  explicit PortalKeyboard(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// A synthesiser posting through `keyboard` by keysym (keysym_of); releases what it holds when
// destroyed.
std::unique_ptr<KeySynth> make_portal_key_synth(PortalKeyboard& keyboard);

}  // namespace heron::platform::wayland
