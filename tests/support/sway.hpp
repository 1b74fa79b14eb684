// A private headless sway compositor for the life of the object, for tests of the Wayland
// backend. sway refuses to run as root, so as root it runs as nobody (65534) with a runtime
// directory of its own; clients reach it through the socket's full path in WAYLAND_DISPLAY.
// The constructor returns once the socket is there and throws std::runtime_error if sway cannot
// start; the destructor stops it and removes its directory.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace heron::test {

class Sway {
 public:
  // `extra_config` is appended to our sway configuration (e.g. an input layout).
  explicit Sway(const std::string& extra_config = {});
  ~Sway();
  Sway(const Sway&) = delete;
  Sway& operator=(const Sway&) = delete;

  // The full path of the compositor's socket, the value for WAYLAND_DISPLAY.
  const std::string& wayland_display() const { return socket_; }
  // The IPC socket swaymsg talks to (SWAYSOCK), empty when sway made none.
  std::string ipc_socket() const;
  // The compositor's layout tree as swaymsg -t get_tree prints it (JSON), empty on failure.
  std::string tree() const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path dir_;
  std::string socket_;
};

}  // namespace heron::test
