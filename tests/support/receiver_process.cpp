#include "support/receiver_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "auth/credential_file.hpp"
#include "lib/atomic_file.hpp"
#include "support/devserver.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace heron::test {

std::string receiver_path() { return HERON_RECEIVER_PATH; }

constexpr char kSocketName[] = "com.heron.receiver_si.sock";

std::string receiver_socket_path(const std::filesystem::path& home) { return (home / "runtime" / kSocketName).string(); }

bool foreign_receiver_running() {
  // Where the user's own receiver listens: their runtime folder, else their receiver folder.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    return listening_at((std::filesystem::path(runtime) / kSocketName).string());
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return false;
  return listening_at(
      (std::filesystem::path(home) / "Library" / "Application Support" / "heron-receiver" / kSocketName).string());
}

bool listening_at(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return live;
}

void store_desktop_sign_in(const DevServer& dev, const TempHome& home, const std::string& email,
                           const std::string& password) {
  auto login = dev.post("/login", {{"email", email}, {"password", password}, {"deviceType", "desktop"}});
  if (login.status != 200) throw std::runtime_error("sign-in refused: " + login.body);
  const auto answer = login.json();
  const auto& tokens = answer.as_object();
  write_file(home.auth_json(), encode_stored_auth(StoredAuth{std::string(tokens.at("accessToken").as_string()),
                                                             std::string(tokens.at("refreshToken").as_string()),
                                                             email}));
  std::filesystem::permissions(home.auth_json(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

std::map<std::string, std::string> receiver_env(const std::string& display, const std::string& home) {
  const auto runtime = std::filesystem::path(home) / "runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  // An empty WAYLAND_DISPLAY keeps a receiver started from a Wayland desktop on the test's X display.
  std::map<std::string, std::string> env{{"DISPLAY", display},
                                         {"WAYLAND_DISPLAY", ""},
                                         {"HOME", home},
                                         {"XDG_RUNTIME_DIR", runtime.string()},
                                         {"NO_COLOR", "1"}};
  if (::geteuid() == 0) {
    env["QTWEBENGINE_DISABLE_SANDBOX"] = "1";
    env["QTWEBENGINE_CHROMIUM_FLAGS"] = "--no-sandbox";
  }
  return env;
}

ChildProcess::ChildProcess(const std::string& exe, const std::map<std::string, std::string>& env,
                           const std::vector<std::string>& args, const std::string& cwd) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{exe};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  out_fd_ = fds[0];
  reader_ = std::thread([this] { read_output(); });
}

ChildProcess::~ChildProcess() {
  if (!exited_) terminate();
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
}

void ChildProcess::read_output() {
  std::string partial;
  std::array<char, 4096> buf{};
  while (true) {
    ssize_t n = ::read(out_fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf.data(), static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      std::lock_guard lock(mutex_);
      lines_.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  if (!partial.empty()) lines_.push_back(partial);
  output_ended_ = true;
  cv_.notify_all();
}

bool ChildProcess::wait_for(const std::string& needle, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n >= count;
  });
}

std::size_t ChildProcess::count(const std::string& needle) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
  return n;
}

std::string ChildProcess::output() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& l : lines_) out += l + "\n";
  return out;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (!exited_) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
      pid_t r = ::waitpid(pid_, &status_, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // What the process wrote last may still be in the pipe: read it before anyone looks. Processes
    // it started can hold the pipe open longer; they are not waited for without end.
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(5), [this] { return output_ended_; });
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  return std::nullopt;
}

bool ChildProcess::ended() {
  wait_exit(std::chrono::milliseconds(0));
  return exited_;
}

std::optional<int> ChildProcess::terminate() {
  if (exited_) return wait_exit();
  ::kill(pid_, SIGTERM);
  auto code = wait_exit(std::chrono::seconds(30));
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    exited_ = true;
    return std::nullopt;
  }
  return code;
}

std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), static_cast<int>(buf.size()), p) != nullptr) out += buf.data();
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

unsigned long visible_window(const std::string& display, const std::string& title) {
  std::string out = run_command("DISPLAY=" + display + " xdotool search --onlyvisible --name '" + title +
                                "' 2>/dev/null | head -n1");
  return out.empty() ? 0 : std::stoul(out);
}

unsigned long focused_window(const std::string& display) {
  std::string out = run_command("DISPLAY=" + display + " xdotool getwindowfocus 2>/dev/null");
  try {
    return out.empty() ? 0 : std::stoul(out);
  } catch (...) {
    return 0;
  }
}

std::vector<pid_t> child_pids(pid_t parent) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends meanwhile makes the read fail (ESRCH): it is no child any more.
    const std::string text = read_whole_file(entry.path() / "stat").value_or("");
    // pid (comm) state ppid …: the name may hold spaces and parentheses, so read after the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

std::string executable_of(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

}  // namespace heron::test
