#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "auth/credential_file.hpp"
#include "heron/build_config.hpp"
#include "lib/log.hpp"
#include "lib/posix.hpp"
#include "lib/unique_fd.hpp"
#include "lib/strict_json.hpp"
#include "lib/text.hpp"

namespace heron::shell {
namespace {

namespace fs = std::filesystem;

// How long a launch that found the lock taken keeps trying to reach the receiver holding it. The
// holder listens right after taking the lock, so this only covers a start-up in progress.
constexpr auto kReachTimeout = std::chrono::seconds(10);
constexpr auto kReachRetry = std::chrono::milliseconds(50);
// Bounds the wait for a place in a full backlog; the launch then tries again.
constexpr timeval kConnectTimeout{1, 0};
constexpr std::size_t kMaxMessageBytes = 64 * 1024;
constexpr int kBacklog = SOMAXCONN;

using posix::errno_text;
using posix::retry_eintr;

// The uid of the process at the other end of a connected Unix-domain socket.
std::optional<uid_t> peer_uid(int fd) {
#if defined(__APPLE__)
  uid_t uid = 0;
  gid_t gid = 0;
  if (getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
  return uid;
#else
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
#endif
}

bool set_fd_flags(int fd, bool nonblocking) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return false;
  if (!nonblocking) return true;
  const int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// A stream socket that is not inherited by programs we start and, where the platform has no
// per-call flag for it, never raises SIGPIPE.
int unix_socket(bool nonblocking) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (fd.get() < 0 || !set_fd_flags(fd.get(), nonblocking)) return -1;
#if defined(SO_NOSIGPIPE)
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on));
#endif
  return fd.release();
}

// Nothing for an empty path (no place for the socket) or one longer than a socket address holds.
std::optional<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

int connect_to(int fd, const sockaddr_un& addr) {
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
}

bool send_all(int fd, std::string_view data) {
#if defined(MSG_NOSIGNAL)
  constexpr int kFlags = MSG_NOSIGNAL;
#else
  constexpr int kFlags = 0;
#endif
  while (!data.empty()) {
    const ssize_t n = retry_eintr([&] { return ::send(fd, data.data(), data.size(), kFlags); });
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One line of JSON: the launch's working directory, arguments and activation token. Folder and file
// names are bytes, not necessarily UTF-8; they are carried lossily, since the receiver only needs to
// know that a launch happened.
std::string launch_message(const std::string& cwd, const std::vector<std::string>& args,
                           const platform::ActivationToken& activation) {
  boost::json::object msg;
  msg["cwd"] = text::utf8_lossy(cwd);
  if (!activation.xdg.empty()) msg["activation_token"] = text::utf8_lossy(activation.xdg);
  if (!activation.startup_id.empty()) msg["startup_id"] = text::utf8_lossy(activation.startup_id);
  boost::json::array list;
  for (const auto& a : args) list.emplace_back(text::utf8_lossy(a));
  msg["args"] = std::move(list);
  std::string line = json::write_compact(msg) + "\n";
  if (line.size() > kMaxMessageBytes) {
    msg["args"] = boost::json::array();
    line = json::write_compact(msg) + "\n";
  }
  return line;
}

enum class Delivery : std::uint8_t {
  Delivered,     // connected to a receiver of our user and the whole message is written
  NotListening,  // no socket file, or nobody accepts on it (yet)
  Foreign,       // the socket belongs to another user
  Failed,
};

Delivery deliver(const sockaddr_un& addr, const std::string& message, std::string& error) {
  UniqueFd fd(unix_socket(false));
  if (fd.get() < 0) {
    error = errno_text(errno);
    return Delivery::Failed;
  }
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &kConnectTimeout, sizeof(kConnectTimeout));
  if (connect_to(fd.get(), addr) != 0) {
    const int err = errno;
    error = errno_text(err);
    if (err == ENOENT || err == ECONNREFUSED) return Delivery::NotListening;
    // The owner-only socket of another user.
    if (err == EACCES || err == EPERM) return Delivery::Foreign;
    return Delivery::Failed;
  }
  // Our working directory and arguments go only to a receiver of our own user.
  auto uid = peer_uid(fd.get());
  if (!uid || *uid != ::geteuid()) {
    error = "the socket belongs to another user";
    return Delivery::Foreign;
  }
  // Once written, the message waits in the receiver's socket however long its main thread is busy.
  if (!send_all(fd.get(), message)) {
    error = errno_text(errno);
    return Delivery::Failed;
  }
  return Delivery::Delivered;
}

// Opens this user's lock file; -1 (logged) when there is no place for it.
int open_lock(const std::optional<fs::path>& lock_path) {
  if (!lock_path) {
    log::debug(log::kStartup, "single_instance.no_lock", {{"error", "no runtime folder and no home"}});
    return -1;
  }
  std::error_code ec;
  fs::create_directories(lock_path->parent_path(), ec);
  const int fd = ::open(lock_path->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    log::debug(log::kStartup, "single_instance.no_lock", {{"error", errno_text(errno)}, {"path", lock_path->string()}});
  }
  return fd;
}

// True when this process now holds the lock for as long as the descriptor stays open.
bool try_lock(int fd) { return retry_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0; }

void log_unreachable(std::string_view error) {
  log::warn(log::kStartup, "single_instance.unreachable, a receiver already runs", {{"error", error}});
}

}  // namespace

std::string single_instance_socket_path() {
  auto lock = single_instance_lock_path();
  if (!lock) return {};
  return (lock->parent_path() / (std::string(build::identifier) + "_si.sock")).string();
}

std::optional<fs::path> single_instance_lock_path() {
  const std::string file = std::string(build::identifier) + "_si.lock";
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    return fs::path(runtime) / file;
  }
  return beside_auth_file(file);
}

bool receiver_is_running(const fs::path& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const int rc = retry_eintr([&] { return ::flock(fd, LOCK_SH | LOCK_NB); });
  const bool held = rc != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

std::unique_ptr<SingleInstance> claim_single_instance(const std::string& socket_path,
                                                      const std::optional<fs::path>& lock_path,
                                                      const std::string& cwd, const std::vector<std::string>& args,
                                                      const platform::ActivationToken& activation) {
  const auto addr = socket_address(socket_path);
  UniqueFd lock(open_lock(lock_path));
  const std::string message = launch_message(cwd, args, activation);
  std::string error;

  if (lock.get() < 0) {
    // Without a lock only the socket can tell: hand over if someone answers, else start.
    if (addr && deliver(*addr, message, error) == Delivery::Delivered) return nullptr;
  } else {
    const auto until = std::chrono::steady_clock::now() + kReachTimeout;
    while (!try_lock(lock.get())) {
      if (errno != EWOULDBLOCK) {
        log::debug(log::kStartup, "single_instance.no_lock", {{"error", errno_text(errno)}});
        break;
      }
      if (!addr) {
        log_unreachable(socket_path.empty() ? "no place for the socket" : "socket path too long");
        return nullptr;
      }
      switch (deliver(*addr, message, error)) {
        case Delivery::Delivered:
          return nullptr;
        case Delivery::Foreign:
          // Our receiver could not listen because another user's receiver holds the socket.
          log_unreachable(error);
          return nullptr;
        case Delivery::NotListening:
        case Delivery::Failed:
          break;
      }
      if (std::chrono::steady_clock::now() >= until) {
        log_unreachable(error);
        return nullptr;
      }
      std::this_thread::sleep_for(kReachRetry);
    }
  }
  auto instance = std::make_unique<SingleInstance>(lock.release(), socket_path);
  instance->listen();
  return instance;
}

SingleInstance::SingleInstance(int lock_fd, std::string socket_path) : lock_fd_(lock_fd), path_(std::move(socket_path)) {}

SingleInstance::~SingleInstance() {
  if (listen_fd_ >= 0) {
    // Only the socket bound here goes; a file someone else put in its place stays.
    struct stat st{};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == bound_dev_ && st.st_ino == bound_ino_) {
      ::unlink(path_.c_str());
    }
    ::close(listen_fd_);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool SingleInstance::listen() {
  auto fail = [&](std::string_view error) {
    log::error(log::kStartup, "single_instance.listen_failed, launching normally", {{"error", error}, {"path", path_}});
    return false;
  };
  const auto addr = socket_address(path_);
  if (!addr) return fail(path_.empty() ? "no runtime folder and no home" : "socket path too long");

  // Two rounds: the second follows the removal of a stale socket file.
  for (int round = 0; round < 2; ++round) {
    UniqueFd fd(unix_socket(true));
    if (fd.get() < 0) return fail(errno_text(errno));
    // Owner-only from the first moment: the file is created with the umask's mode. Nothing else
    // runs yet, so the process-wide umask is ours for these two calls.
    const mode_t old_mask = ::umask(077);
    const int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
    const int err = errno;
    ::umask(old_mask);
    if (rc == 0) {
      struct stat st{};
      if (::listen(fd.get(), kBacklog) != 0 || ::lstat(path_.c_str(), &st) != 0) {
        const int listen_err = errno;
        ::unlink(path_.c_str());
        return fail(errno_text(listen_err));
      }
      bound_dev_ = st.st_dev;
      bound_ino_ = st.st_ino;
      listen_fd_ = fd.release();
      return true;
    }
    if (err != EADDRINUSE) return fail(errno_text(err));

    // The path is taken. A live socket (ours under another lock, say) is never replaced; a socket
    // nobody listens on was left by a receiver that crashed, and only a socket of our own user is
    // removed (the folder is this user's own, so nothing else should be there).
    UniqueFd probe(unix_socket(false));
    if (probe.get() < 0) return fail(errno_text(errno));
    if (connect_to(probe.get(), *addr) == 0) return fail("another receiver listens on the socket");
    const int probe_err = errno;
    if (probe_err != ECONNREFUSED) return fail(errno_text(probe_err));
    struct stat st{};
    if (::lstat(path_.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
      return fail("the socket file belongs to another user");
    }
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return fail(errno_text(errno));
  }
  return fail("the socket file keeps coming back");
}

struct SingleInstanceServer::Connection {
  explicit Connection(int f) : fd(f) {}
  UniqueFd fd;
  std::unique_ptr<QSocketNotifier> notifier;
  std::string received;
  bool done = false;
};

SingleInstanceServer::SingleInstanceServer(const SingleInstance& instance, OnLaunch on_second_launch)
    : listen_fd_(instance.listening_fd()), on_second_launch_(std::move(on_second_launch)) {
  if (listen_fd_ < 0) return;
  listen_notifier_ = std::make_unique<QSocketNotifier>(listen_fd_, QSocketNotifier::Read);
  QObject::connect(listen_notifier_.get(), &QSocketNotifier::activated, [this] { accept_pending(); });
  // Launches that arrived before the event loop existed wait in the backlog.
  accept_pending();
}

SingleInstanceServer::~SingleInstanceServer() = default;

void SingleInstanceServer::accept_pending() {
  // Connections that ended are let go here, outside their own notifier's signal.
  connections_.remove_if([](const auto& c) { return c->done; });
  while (true) {
    UniqueFd fd(retry_eintr([&] { return ::accept(listen_fd_, nullptr, nullptr); }));
    if (fd.get() < 0) return;  // EAGAIN: the backlog is empty
    auto uid = peer_uid(fd.get());
    if (!uid || *uid != ::geteuid()) {
      log::warn(log::kStartup, "single_instance.foreign_peer_refused");
      continue;
    }
    if (!set_fd_flags(fd.get(), true)) continue;
    Connection& conn = *connections_.emplace_back(std::make_unique<Connection>(fd.release()));
    conn.notifier = std::make_unique<QSocketNotifier>(conn.fd.get(), QSocketNotifier::Read);
    QObject::connect(conn.notifier.get(), &QSocketNotifier::activated, [this, &conn] { read_from(conn); });
    read_from(conn);
  }
}

struct Launch {
  std::vector<std::string> args;
  platform::ActivationToken activation;
};

// The arguments and activation token of a launch message; empty for one that does not read as such.
Launch read_launch(std::string_view line) {
  Launch out;
  auto v = json::parse_strict(line.substr(0, line.find('\n')));
  if (!v || !v->is_object()) return out;
  const auto& msg = v->as_object();
  auto text_of = [&msg](std::string_view key) {
    auto* value = msg.if_contains(key);
    return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
  };
  out.activation = {text_of("activation_token"), text_of("startup_id")};
  auto* args = msg.if_contains("args");
  if (args == nullptr || !args->is_array()) return out;
  for (auto& a : args->as_array()) {
    if (a.is_string()) out.args.emplace_back(a.as_string());
  }
  return out;
}

// One line; the sender then closes. A connection that ends without a full line (a probe that
// only checks whether a receiver runs) is no launch.
void SingleInstanceServer::read_from(Connection& c) {
  if (c.done) return;
  auto finish = [&c] {
    c.done = true;
    c.notifier->setEnabled(false);
    ::close(c.fd.release());
  };
  char buf[4096];
  while (true) {
    const ssize_t n = retry_eintr([&] { return ::recv(c.fd.get(), buf, sizeof(buf), 0); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) return finish();
    c.received.append(buf, static_cast<std::size_t>(n));
    if (c.received.find('\n') != std::string::npos) {
      finish();
      log::info(log::kStartup, "single_instance.second_launch");
      const Launch launch = read_launch(c.received);
      on_second_launch_(launch.args, launch.activation);
      return;
    }
    if (c.received.size() > kMaxMessageBytes) {
      log::warn(log::kStartup, "single_instance.bad_message", {{"error", "message too long"}});
      return finish();
    }
  }
}

}  // namespace heron::shell
