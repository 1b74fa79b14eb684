// Everything a connection's handlers share: settings, accounts, routing, throttles, the addresses
// the server answers to, and (in the development mode) the test scripting's state. Lives on the
// server's network thread; only password hashing runs elsewhere.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "accounts.hpp"
#include "config.hpp"
#include "hub.hpp"
#include "phone_app.hpp"
#include "routing/cluster.hpp"
#include "throttle.hpp"

namespace heron::server {

// The development mode's canned answers and records (see dev_routes.hpp).
struct DevScript {
  enum class Endpoint : std::uint8_t { Login, Refresh, Ws };
  struct Failure {
    unsigned status = 500;
    std::string body;
    int times = 0;
    bool hang = false;
  };
  struct Delay {
    std::chrono::milliseconds delay{0};
    int times = 0;
  };
  // A scripted operation waiting for its acknowledgement; the timer is cancelled when it arrives.
  struct AckWaiter {
    explicit AckWaiter(const asio::any_io_executor& ex) : timer(ex) {}
    std::optional<json::object> ack;
    asio::steady_timer timer;
  };

  std::string secret;  // what every /dev/ request must carry in X-Heron-Dev-Secret
  std::map<Endpoint, Failure> failures;
  std::map<Endpoint, Delay> delays;
  json::array requests;
  std::map<std::string, std::shared_ptr<AckWaiter>> waiters;

  std::optional<Failure> take_failure(Endpoint e);
  std::optional<std::chrono::milliseconds> take_delay(Endpoint e);
};

struct Service {
  Service(ServerConfig cfg, Store& store, asio::thread_pool& hashing, std::optional<DevScript> dev);

  ServerConfig config;
  Accounts accounts;
  Hub hub;
  // The phone app's files; the development mode replaces it to show an update.
  std::unique_ptr<PhoneApp> app = std::make_unique<PhoneApp>();
  // Set when instances share their connections through Redis; otherwise routing stays in the Hub.
  std::unique_ptr<Cluster> cluster;
  Throttle throttle;
  asio::thread_pool& hashing;
  std::optional<DevScript> dev;  // set in the development mode only

  // The TLS context new connections use; replaced when the certificate is re-read.
  std::shared_ptr<asio::ssl::context> tls;
  // Host header values and Origin header values that name this server (lower case).
  std::set<std::string> hosts, origins;
  // Open connections per peer address.
  std::unordered_map<std::string, int> connections;
  std::string ca_pem;  // served at /heron-ca.crt when set
  bool stopping = false;

  // Fills `hosts` and `origins` from the bound port, the listening address and public_url.
  void learn_addresses(unsigned short bound_port);
  bool host_allowed(std::string_view host) const;
  // An Origin header is absent, or names this server.
  bool origin_allowed(std::optional<std::string_view> origin) const;
  // The client's address: the peer's, or the one a trusted proxy forwarded.
  std::string client_address(const std::string& peer, std::optional<std::string_view> forwarded_for) const;
};

// ASCII letters in lower case (host names, origins and emails compare without case).
std::string ascii_lower(std::string_view s);

// Makes the TLS context from the certificate and key files, or says why it cannot.
std::expected<std::shared_ptr<asio::ssl::context>, std::string> load_tls(const ServerConfig& cfg);

}  // namespace heron::server
