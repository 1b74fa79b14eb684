#include "support/devserver.hpp"

#include "support/backing_services.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>
#include <random>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace heron::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr std::string_view kListening = "heron-server listening on ";

// Reads one line from fd, waiting at most `limit`.
std::string read_line(int fd, std::chrono::seconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("heron-server did not report its port in time");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    auto n = ::read(fd, &c, 1);
    if (n <= 0) throw std::runtime_error("heron-server exited before listening; output so far: " + line);
    if (c == '\n') return line;
    line += c;
  }
}

template <class Stream>
HttpResult exchange(Stream& stream, http::request<http::string_body>& req) {
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  return {res.result_int(), res.body()};
}

// 32 hex digits from the OS's randomness: this run's scripting secret.
std::string random_secret() {
  std::random_device rd;
  std::string s;
  static constexpr char hex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) s += hex[rd() & 0xf];
  return s;
}

}  // namespace

boost::json::value HttpResult::json() const { return boost::json::parse(body); }

DevServer::DevServer(const ServerLaunch& launch) : secret_(random_secret()) {
  std::vector<std::string> args{HERON_SERVER_PATH, launch.command, "--port", "0"};
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  auto backing = backing_settings(launch.args);
  args.insert(args.end(), backing.begin(), backing.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The secret goes in the environment, which only this user can read, never on the command line.
  std::string secret_var = "HERON_DEV_SECRET=" + secret_;
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("HERON_DEV_SECRET=")) envp.push_back(*e);
  }
  envp.push_back(secret_var.data());
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // The server dies with the test: a crashed test must not leave it holding ctest's output pipe.
    // (Linux only; elsewhere the destructor is the only thing that stops it.)
#if defined(__linux__)
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    if (::getppid() != parent) ::_exit(127);
    if (launch.file_limit > 0) {
      rlimit limit{launch.file_limit, launch.file_limit};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::dup2(fds[1], STDOUT_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  stdout_fd_ = fds[0];
  if (pid_ < 0) {
    ::close(stdout_fd_);
    throw std::runtime_error(std::string("cannot start ") + HERON_SERVER_PATH);
  }
  try {
    auto line = read_line(stdout_fd_, kStartLimit);
    if (!line.starts_with(kListening)) throw std::runtime_error("unexpected first line: " + line);
    tls_ = line.substr(kListening.size()).starts_with("https:");
    port_ = static_cast<unsigned short>(std::stoul(line.substr(line.rfind(':') + 1)));
  } catch (...) {
    stop();
    throw;
  }
}

DevServer::~DevServer() { stop(); }

void DevServer::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (i == 99) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    pid_ = -1;
  }
  if (stdout_fd_ >= 0) ::close(std::exchange(stdout_fd_, -1));
}

std::string DevServer::http_url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string DevServer::ws_url() const {
  return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + "/ws";
}

HttpResult DevServer::request(bool post, std::string_view path, std::string body, const Headers& headers) const {
  asio::io_context ctx;
  asio::ip::tcp::socket socket(ctx);
  socket.connect({asio::ip::make_address("127.0.0.1"), port_});
  http::request<http::string_body> req{post ? http::verb::post : http::verb::get, path, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
  req.set("X-Heron-Dev-Secret", secret_);
  for (auto& [name, value] : headers) req.set(name, value);
  req.keep_alive(false);
  if (post) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
    req.prepare_payload();
  }
  if (!tls_) return exchange(socket, req);
  // The harness talks to its own server; what is under test verifies certificates, this does not.
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_none);
  beast::ssl_stream<asio::ip::tcp::socket&> stream(socket, tls);
  stream.handshake(asio::ssl::stream_base::client);
  return exchange(stream, req);
}

HttpResult DevServer::post(std::string_view path, const boost::json::value& body) const {
  return request(true, path, boost::json::serialize(body), {});
}

HttpResult DevServer::get(std::string_view path) const { return request(false, path, {}, {}); }

boost::json::value DevServer::state() const { return get("/dev/state").json(); }

void DevServer::fail(std::string_view endpoint, unsigned status, std::string_view body, int times) const {
  auto r = post("/dev/fail", {{"endpoint", endpoint}, {"status", status}, {"body", body}, {"times", times}});
  if (r.status != 200) throw std::runtime_error("/dev/fail refused: " + r.body);
}

bool DevServer::wait_for_state(const std::function<bool(const boost::json::value&)>& pred,
                               std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred(state())) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool DevServer::wait_for_desktops(std::string_view session_id, std::size_t count,
                                  std::chrono::milliseconds timeout) const {
  return wait_for_state(
      [&](const boost::json::value& s) {
        std::size_t n = 0;
        for (auto& d : s.at("desktops").as_array()) n += d.at("sessionId").as_string() == session_id;
        return n >= count;
      },
      timeout);
}

}  // namespace heron::test
