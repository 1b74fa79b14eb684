#include "support/sway.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace heron::test {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(10);
constexpr uid_t kNobody = 65534;

std::string tail_of(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  auto text = s.str();
  return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
}

bool exited(pid_t pid) {
  int status = 0;
  pid_t r = waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (auto until = std::chrono::steady_clock::now() + kStopTimeout; !exited(pid);) {
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Sway::Sway(const std::string& extra_config) {
  char dir_template[] = "/tmp/heron-sway-XXXXXX";
  if (!mkdtemp(dir_template)) throw std::runtime_error("sway: cannot create a runtime directory");
  dir_ = dir_template;
  const bool root = geteuid() == 0;
  if (root && chown(dir_.c_str(), kNobody, kNobody) != 0) {
    throw std::runtime_error("sway: cannot hand the runtime directory to nobody");
  }
  chmod(dir_.c_str(), 0700);

  // The configuration and the log live beside the directory sway owns, readable by it.
  const auto config = dir_.string() + ".conf";
  const auto log = dir_.string() + ".log";
  {
    std::ofstream out(config);
    out << "xwayland disable\noutput HEADLESS-1 resolution 1280x720\n" << extra_config << "\n";
  }
  chmod(config.c_str(), 0644);
  { std::ofstream touch(log); }
  if (root) chown(log.c_str(), kNobody, kNobody);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_APPEND, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);

  std::vector<std::string> args;
  if (root) args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  args.insert(args.end(), {"sway", "-c", config});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "HOME=" + dir_.string(),
      "XDG_RUNTIME_DIR=" + dir_.string(),
      "WLR_BACKENDS=headless",
      "WLR_RENDERER=pixman",
      "WLR_LIBINPUT_NO_DEVICES=1",
  };
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error(std::string("sway: cannot start ") + argv[0] + " (is the sway package installed?)");
  }

  // sway binds its socket (wayland-N, beside its lock file) once it accepts clients.
  for (auto until = std::chrono::steady_clock::now() + kStartTimeout; socket_.empty();) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir_, ignored)) {
      auto name = entry.path().filename().string();
      if (name.starts_with("wayland-") && !name.ends_with(".lock") && entry.is_socket()) socket_ = entry.path();
    }
    if (!socket_.empty()) break;
    if (exited(pid_) || std::chrono::steady_clock::now() >= until) {
      stop(pid_);
      pid_ = -1;
      throw std::runtime_error("sway: the compositor did not start:\n" + tail_of(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Sway::ipc_socket() const {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ignored)) {
    auto name = entry.path().filename().string();
    if (name.starts_with("sway-ipc.") && entry.is_socket()) return entry.path();
  }
  return {};
}

std::string Sway::tree() const {
  const std::string ipc = ipc_socket();
  if (ipc.empty()) return {};
  std::string command = "swaymsg -s '" + ipc + "' -r -t get_tree 2>/dev/null";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

Sway::~Sway() {
  stop(pid_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
  std::filesystem::remove(dir_.string() + ".conf", ignored);
  std::filesystem::remove(dir_.string() + ".log", ignored);
}

}  // namespace heron::test
