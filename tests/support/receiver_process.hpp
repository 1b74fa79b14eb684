// Runs the real heron-receiver executable for a test: its own environment (a temporary HOME, the
// test's X display, the devserver's endpoints), its log collected line by line, SIGTERM at the end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace heron::test {

// Path of the receiver built beside the tests.
std::string receiver_path();

// The socket a test's receivers listen on: in the runtime folder receiver_env() gives them.
std::string receiver_socket_path(const std::filesystem::path& home);

// True when something listens on the Unix-domain socket `path`. Connecting without sending anything
// does not wake a receiver.
bool listening_at(const std::string& path);

// True when a receiver (not one of ours) answers on this user's own single-instance socket: tests
// that start receivers then skip instead of disturbing it.
bool foreign_receiver_running();

// The environment a test receiver needs on `display` under `home` (also its runtime folder, so the
// test's receivers share one lock and no other receiver's): the web engine's sandbox is off
// when running as root (the product never turns it off itself), log without colour.
std::map<std::string, std::string> receiver_env(const std::string& display, const std::string& home);

class DevServer;
class TempHome;
// Signs `email` in as a desktop at `dev` and stores the tokens in `home`'s credential file, owner
// only, as the sign-in window would: a receiver started there is signed in. Throws when the
// server refuses.
void store_desktop_sign_in(const DevServer& dev, const TempHome& home, const std::string& email,
                           const std::string& password);

// A child process with its standard output and error collected line by line.
class ChildProcess {
 public:
  // Starts `exe` with the current environment plus `env` (a value replaces an existing one), in
  // the folder `cwd` when one is given.
  ChildProcess(const std::string& exe, const std::map<std::string, std::string>& env,
               const std::vector<std::string>& args = {}, const std::string& cwd = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until `count` log lines contain `needle`.
  bool wait_for(const std::string& needle, std::size_t count = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  std::size_t count(const std::string& needle) const;
  std::string output() const;
  // Waits for the process to end and for its last output to be read; its exit status, or nullopt
  // on time-out or death by a signal.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // True once the process has ended (it is reaped here).
  bool ended();
  // SIGTERM, then wait_exit; SIGKILL when it does not end.
  std::optional<int> terminate();

 private:
  void read_output();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool output_ended_ = false;  // the reader saw the end of the output
};

// The receiver built beside the tests.
class ReceiverProcess : public ChildProcess {
 public:
  explicit ReceiverProcess(const std::map<std::string, std::string>& env, const std::vector<std::string>& args = {},
                           const std::string& cwd = {})
      : ChildProcess(receiver_path(), env, args, cwd) {}
};

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> child_pids(pid_t parent);
// The executable a process runs, empty when it cannot be read.
std::string executable_of(pid_t pid);

// Runs a shell command line; its standard output, trimmed.
std::string run_command(const std::string& command);

// The id of the viewable top-level window whose title contains `title` on `display`, or 0.
unsigned long visible_window(const std::string& display, const std::string& title);
// The id of the window with the keyboard focus on `display`, or 0.
unsigned long focused_window(const std::string& display);

// Polls `pred` every 50 ms until it holds; false on time-out.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

}  // namespace heron::test
