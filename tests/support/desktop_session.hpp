// A private desktop session for tests of the portal routes: a D-Bus session bus of its own on which
// the installed portals (xdg-desktop-portal and the desktop's backend) are started on demand, and a
// headless compositor on that bus: mutter (GNOME) or KWin's virtual backend (KDE Plasma). Both run
// as the test's own user (neither refuses root, unlike sway), with a home, runtime and
// configuration folder of their own, so nothing of the machine's user is read or written.
//
// Everything the session starts (the bus, the compositor, the portals the bus starts) is one process
// group, ended by the destructor. The constructor returns once the compositor's socket exists and
// its name is on the bus, and throws std::runtime_error saying why when it cannot start.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace heron::test {

class DesktopSession {
 public:
  enum class Compositor { Mutter, KWin };

  explicit DesktopSession(Compositor compositor);
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // What a client of the session needs in its environment: DBUS_SESSION_BUS_ADDRESS,
  // WAYLAND_DISPLAY, XDG_RUNTIME_DIR, XDG_CURRENT_DESKTOP, HOME and the XDG folders.
  const std::vector<std::pair<std::string, std::string>>& environment() const { return env_; }
  // Sets environment() in this process (before anything in it asks for the session bus).
  void enter() const;

  // The compositor's log so far (its last lines), for failure messages.
  std::string log_tail() const;

 private:
  pid_t spawn(std::vector<std::string> args, const std::string& log);
  void stop_all();

  std::filesystem::path dir_;
  std::vector<std::pair<std::string, std::string>> env_;
  pid_t group_ = -1;
  std::string log_;
};

}  // namespace heron::test
