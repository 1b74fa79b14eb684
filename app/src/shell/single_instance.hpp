// One receiver per user at a time. Which process is the receiver is decided by a lock that the
// receiver holds for its whole life (flock on a file in the user's runtime folder); a second launch
// finds the lock taken, hands its working directory and arguments to the running receiver through
// the Unix-domain socket beside the lock (<identifier>_si.sock) and exits 0, and the running one
// brings its sign-in window forward. Both are in a folder of the user's own, so no other user of
// the machine can take the socket's path first. A live socket is never replaced and only the socket we bound is removed.
// Only processes of the same user are heard, and only the owner may connect to the socket.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/activation.hpp"

class QSocketNotifier;

namespace heron::shell {

// This user's lock file: in $XDG_RUNTIME_DIR, else in the receiver's folder under HOME; nullopt
// when there is neither.
std::optional<std::filesystem::path> single_instance_lock_path();

// This user's socket, beside the lock file; empty when there is no place for either.
std::string single_instance_socket_path();

// Whether a receiver holds the lock now (without taking it).
bool receiver_is_running(const std::filesystem::path& lock_path);

// The receiver's side, from before the QApplication until the process ends: the lock and the
// listening socket when one could be bound. The destructor removes the socket file only if it is
// still the one bound here, then lets the lock go.
class SingleInstance {
 public:
  SingleInstance(int lock_fd, std::string socket_path);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Binds and listens, owner-only, replacing only a stale socket file of our own user. Failure is
  // logged at error level and the receiver runs on without it.
  bool listen();
  // The listening socket, or -1.
  int listening_fd() const { return listen_fd_; }

 private:
  int lock_fd_;
  std::string path_;
  int listen_fd_ = -1;
  dev_t bound_dev_ = 0;
  ino_t bound_ino_ = 0;
};

// The listener on the main thread, while the QApplication exists: each complete message from a
// process of our own user calls `on_second_launch` with the launch's arguments (empty when they
// could not be read) and the activation token it was launched with (empty when none).
class SingleInstanceServer {
 public:
  using OnLaunch =
      std::function<void(const std::vector<std::string>& args, const platform::ActivationToken& activation)>;
  SingleInstanceServer(const SingleInstance& instance, OnLaunch on_second_launch);
  ~SingleInstanceServer();
  SingleInstanceServer(const SingleInstanceServer&) = delete;
  SingleInstanceServer& operator=(const SingleInstanceServer&) = delete;

 private:
  struct Connection;
  void accept_pending();
  void read_from(Connection& c);

  int listen_fd_;
  OnLaunch on_second_launch_;
  std::unique_ptr<QSocketNotifier> listen_notifier_;
  std::list<std::unique_ptr<Connection>> connections_;
};

// Called before anything else exists (no QApplication). Either this process becomes the receiver
// (the returned object, already listening when it could) or its launch was handed to the running
// receiver, or one runs that cannot be reached: then nullptr, and the process should exit 0. A
// handed-over launch passes its `activation` on, so that the receiver's window may take the focus.
std::unique_ptr<SingleInstance> claim_single_instance(const std::string& socket_path,
                                                      const std::optional<std::filesystem::path>& lock_path,
                                                      const std::string& cwd, const std::vector<std::string>& args,
                                                      const platform::ActivationToken& activation = {});

}  // namespace heron::shell
