#include "support/desktop_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace heron::test {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartTimeout = std::chrono::seconds(40);
constexpr auto kStopTimeout = std::chrono::seconds(10);
constexpr const char* kSocket = "wayland-heron";

bool has_exited(pid_t pid) {
  int status = 0;
  pid_t r = waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

// Whether `name` has an owner on the bus at `address` (dbus-send, so that this process itself never
// connects to a session bus before the test has chosen it).
bool name_owned(const std::string& address, const char* name) {
  std::string command = "dbus-send --bus='" + address +
                        "' --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner string:" +
                        name + " 2>/dev/null";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    pclose(p);
  }
  return out.find("boolean true") != std::string::npos;
}

}  // namespace

DesktopSession::DesktopSession(Compositor compositor) {
  char dir_template[] = "/tmp/heron-desktop-XXXXXX";
  if (!mkdtemp(dir_template)) throw std::runtime_error("desktop session: cannot create a folder");
  dir_ = dir_template;
  for (const char* sub : {"home", "runtime", "config", "data", "cache"}) {
    std::filesystem::create_directories(dir_ / sub);
    chmod((dir_ / sub).c_str(), 0700);
  }
  log_ = (dir_ / "session.log").string();
  const bool gnome = compositor == Compositor::Mutter;
  const std::string bus = "unix:path=" + (dir_ / "bus").string();
  env_ = {
      {"DBUS_SESSION_BUS_ADDRESS", bus},
      {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
      {"WAYLAND_DISPLAY", kSocket},
      {"XDG_SESSION_TYPE", "wayland"},
      {"XDG_CURRENT_DESKTOP", gnome ? "GNOME" : "KDE"},
      {"HOME", (dir_ / "home").string()},
      {"XDG_CONFIG_HOME", (dir_ / "config").string()},
      {"XDG_DATA_HOME", (dir_ / "data").string()},
      {"XDG_CACHE_HOME", (dir_ / "cache").string()},
      // The portals' own windows (their dialogs) on the compositor, and readable by accessibility
      // tools, as a user's assistive technology reads them.
      {"QT_QPA_PLATFORM", "wayland"},
      {"GDK_BACKEND", "wayland"},
      {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"},
  };

  // The bus first: it leads the process group, and everything it starts on demand inherits it.
  spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus}, log_);
  for (auto until = Clock::now() + kStartTimeout; !std::filesystem::exists(dir_ / "bus");) {
    if (Clock::now() >= until) {
      stop_all();
      throw std::runtime_error("desktop session: the session bus did not start:\n" + log_tail());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::vector<std::string> args;
  const char* name = nullptr;
  if (gnome) {
    args = {"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "1280x800",
            std::string("--wayland-display=") + kSocket};
    name = "org.gnome.Mutter.RemoteDesktop";
  } else {
    // /usr/local/bin first in PATH: Debian's kwin_wayland carries a file capability that a sandbox
    // refuses to run, and scripts/setup places a copy without it there.
    args = {"kwin_wayland", "--virtual", "--socket", kSocket, "--width", "1280", "--height", "800"};
    name = "org.kde.KWin";
  }
  pid_t compositor_pid = spawn(args, log_);
  const auto socket = dir_ / "runtime" / kSocket;
  for (auto until = Clock::now() + kStartTimeout; !(std::filesystem::exists(socket) && name_owned(bus, name));) {
    if (has_exited(compositor_pid) || Clock::now() >= until) {
      stop_all();
      throw std::runtime_error("desktop session: " + args[0] + " did not start:\n" + log_tail());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

pid_t DesktopSession::spawn(std::vector<std::string> args, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, group_ > 0 ? group_ : 0);

  // Killed with the test: a test ended by a time limit must leave no desktop behind. (What the bus
  // started exits once the bus and the compositor are gone.)
  args.insert(args.begin(), {"setpriv", "--pdeathsig", "KILL"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                          "LANG=C.UTF-8"};
  for (const auto& [key, value] : env_) env_strings.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    stop_all();
    throw std::runtime_error("desktop session: cannot start " + args[3] + ": " + std::strerror(rc) +
                             " (is its package installed? scripts/setup installs it)");
  }
  if (group_ <= 0) group_ = pid;
  return pid;
}

void DesktopSession::enter() const {
  for (const auto& [key, value] : env_) setenv(key.c_str(), value.c_str(), 1);
  unsetenv("DISPLAY");
}

std::string DesktopSession::log_tail() const {
  std::ifstream in(log_);
  std::stringstream s;
  s << in.rdbuf();
  auto text = s.str();
  return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
}

void DesktopSession::stop_all() {
  if (group_ <= 0) return;
  kill(-group_, SIGTERM);
  // Our own children are reaped; what the bus started belongs to the group and goes with it.
  for (auto until = Clock::now() + kStopTimeout; Clock::now() < until;) {
    pid_t r = waitpid(-group_, nullptr, WNOHANG);
    if (r < 0 && errno == ECHILD) break;
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-group_, SIGKILL);
  while (waitpid(-group_, nullptr, WNOHANG) > 0) {
  }
  group_ = -1;
}

DesktopSession::~DesktopSession() {
  stop_all();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace heron::test
