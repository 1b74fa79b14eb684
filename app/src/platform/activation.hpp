// What lets a window of ours take the keyboard focus under a desktop's focus-stealing prevention:
// the token of the user's action that brought it forward. A launch from the desktop carries one in
// its environment; otherwise the receiver asks the desktop for one when the user acted (a tray menu
// item, a notification). Each token is used once.
#pragma once

#include <string>
#include <string_view>

namespace heron::platform {

struct ActivationToken {
  std::string xdg;         // an xdg-activation token, for XDG_ACTIVATION_TOKEN (Wayland)
  std::string startup_id;  // a startup notification id, for DESKTOP_STARTUP_ID (X11)

  bool empty() const { return xdg.empty() && startup_id.empty(); }
  bool operator==(const ActivationToken&) const = default;
};

// Takes the tokens this process was launched with out of its environment (and out of what the
// programs it starts inherit). Call before the QApplication exists: Qt would consume them itself.
ActivationToken take_launch_activation();

// A fresh token from the desktop for a window brought forward because the user acted just now, for
// the application `app_id`: on Wayland from the compositor (xdg-activation, which may decline: KWin
// only grants tokens to the focused window and to its own shell), on X11 a startup id stamped with
// the X server's current time. Empty when the desktop has none to give. Blocks for at most a second.
ActivationToken request_activation_token(std::string_view app_id);

// Ends the desktop's launch feedback (the busy cursor, the launching icon) for a token that will not
// reach a new window: on X11 the startup sequence's "remove" message; a Wayland token simply lapses.
void complete_activation(const ActivationToken& token);

}  // namespace heron::platform
