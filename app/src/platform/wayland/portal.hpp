// Keys through the desktop's RemoteDesktop portal (GNOME, KDE Plasma), keyboard only. The user is
// asked once: the portal's restore token is kept in a file the shell names (beside the credential
// file) and shown to the portal next time, which then starts the session without asking again.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "injector/key_synth.hpp"

namespace heron::platform::wayland {

// Whether a portal service is on the session bus (running, or started on demand by the bus).
bool portal_present();

class PortalKeyboard {
 public:
  // Opens a session on the session bus: CreateSession, SelectDevices (keyboard; where the portal
  // is version 2 or later, persist_mode 2 and the stored restore token), Start. A restore token
  // in Start's answer replaces the stored one. Waits for the user's answer to the permission
  // dialog; the error says what failed, refusal included.
  static std::expected<std::unique_ptr<PortalKeyboard>, std::string> open(
      const std::optional<std::filesystem::path>& token_file);
  ~PortalKeyboard();
  PortalKeyboard(const PortalKeyboard&) = delete;
  PortalKeyboard& operator=(const PortalKeyboard&) = delete;

  // False once the portal has closed the session or left the bus.
  bool alive() const;

  // Posts one key by keysym (NotifyKeyboardKeysym); the error is the portal's.
  std::expected<void, std::string> keysym(std::uint32_t sym, bool down);

  struct State;

 private:
  explicit PortalKeyboard(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// A synthesiser posting through `keyboard` by keysym (keysym_of); releases what it holds when
// destroyed.
std::unique_ptr<KeySynth> make_portal_key_synth(PortalKeyboard& keyboard);

}  // namespace heron::platform::wayland
