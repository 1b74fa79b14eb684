// Starts heron-server on a free loopback port for the life of the object: by default in its
// development mode, whose scripting endpoints (/dev/) it talks to with this run's secret. Plain HTTP
// by default; pass --tls-cert/--tls-key for HTTPS and WSS.
#pragma once

#include <sys/types.h>

#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace heron::test {

struct HttpResult {
  unsigned status = 0;
  std::string body;
  // The body parsed as JSON; throws when it is not JSON.
  boost::json::value json() const;
};

struct ServerLaunch {
  std::vector<std::string> args;  // settings after the command
  std::string command = "dev";    // or "serve"
  unsigned file_limit = 0;        // RLIMIT_NOFILE of the server process; 0 leaves it as it is
};

class DevServer {
 public:
  explicit DevServer(std::vector<std::string> extra_args = {}) : DevServer(ServerLaunch{std::move(extra_args)}) {}
  explicit DevServer(const ServerLaunch& launch);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  unsigned short port() const { return port_; }
  bool tls() const { return tls_; }
  // "http://127.0.0.1:PORT" + path (https with TLS).
  std::string http_url(std::string_view path = "") const;
  // "ws://127.0.0.1:PORT/ws" (wss with TLS).
  std::string ws_url() const;

  HttpResult post(std::string_view path, const boost::json::value& body) const;
  HttpResult get(std::string_view path) const;
  // Any request, with headers of the caller's besides Host (unless given) and the scripting secret.
  using Headers = std::vector<std::pair<std::string, std::string>>;
  HttpResult request(bool post, std::string_view path, std::string body, const Headers& headers) const;
  pid_t pid() const { return pid_; }
  // The secret the server was started with (X-Heron-Dev-Secret).
  const std::string& secret() const { return secret_; }

  // GET /dev/state, parsed.
  boost::json::value state() const;
  // The next `times` requests to "login", "refresh" or "ws" get `status` and `body`.
  void fail(std::string_view endpoint, unsigned status, std::string_view body = "", int times = 1) const;
  // Polls /dev/state until pred(state) holds; false on time-out.
  bool wait_for_state(const std::function<bool(const boost::json::value&)>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until at least `count` desktops have connected to the session (connected now or not).
  bool wait_for_desktops(std::string_view session_id, std::size_t count = 1,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  void stop();

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  unsigned short port_ = 0;
  bool tls_ = false;
  std::string secret_;
};

}  // namespace heron::test
