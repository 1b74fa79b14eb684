// What the development server remembers: accounts and issued tokens, canned failures, the desktops
// and phones connected per session, pending scripted operations and the recorded account requests.
// Everything runs on one thread, so nothing here is locked.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace heron::devserver {

namespace asio = boost::asio;
namespace json = boost::json;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// One thing to do on a WebSocket connection, in order with the others.
struct Outgoing {
  enum class Kind : std::uint8_t { Text, Ping, Close, CloseHangUp, Drop };
  Kind kind;
  std::string data;  // the text frame or the ping payload
};
using OutChannel = asio::experimental::channel<void(error_code, Outgoing)>;

struct Desktop {
  std::string session_id;
  std::string account;   // the email of the desktop's token
  json::value hostname;  // string or null
  json::value os;        // string or null
  std::uint16_t remote_port = 0;  // the desktop's end of the TCP connection
  bool connected = true;
  json::value subscribe;  // the first "desktop.subscribe" message, null until one came
  json::array acks;       // every "desktop.ack" object, in order of arrival
  json::array frames;     // every text frame as received
  json::array pongs;      // payloads of the pongs received
  json::array upgrade_headers;  // [[name, value], …] of the upgrade request, in order
  std::shared_ptr<OutChannel> out;

  json::object to_json() const;
};

struct Phone {
  std::string session_id;
  std::string account;  // the email of the phone's token; empty when it came without one
  json::value hostname;
  std::shared_ptr<OutChannel> out;
};

// The next `times` requests to an endpoint get this answer (or none at all when `hang`).
struct CannedFailure {
  unsigned status = 500;
  std::string body;
  int times = 0;
  bool hang = false;
};

enum class Endpoint : std::uint8_t { Login, Refresh, Ws };

// The next `times` requests to an endpoint are answered as usual, but only after `delay`.
struct CannedDelay {
  std::chrono::milliseconds delay{0};
  int times = 0;
};

// A scripted operation waiting for its acknowledgement; the timer is cancelled when it arrives.
struct AckWaiter {
  explicit AckWaiter(const asio::any_io_executor& ex) : timer(ex) {}
  std::optional<json::object> ack;
  asio::steady_timer timer;
};

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 8787;
  std::map<std::string, std::string> accounts{{"demo@heron.example", "heron-demo"}};
  std::chrono::seconds token_ttl{3600};
  std::string token_file;  // issued tokens kept here across restarts; empty: in memory only
  std::string tls_cert, tls_key;
  std::string ca_pem;  // served at /heron-ca.crt for phones to install (--ca-cert)
  bool verbose = false;
  // For a server others on the network can reach: phones must sign in, operations go only to
  // desktops of the phone's own account, the /dev/ endpoints are not served, and failed sign-ins
  // are slowed down.
  bool lan = false;
};

// Failed sign-ins from one address: after each one the next attempt is refused until a pause has
// passed, which doubles with every failure up to a limit. A success clears the count.
class SignInThrottle {
 public:
  static constexpr std::chrono::milliseconds kFirstPause{1000};
  static constexpr std::chrono::milliseconds kLongestPause{60'000};
  // Zero when an attempt from `address` may go ahead now, otherwise how long it must wait.
  std::chrono::milliseconds wait_before_attempt(const std::string& address, Clock::time_point now) const;
  void failed(const std::string& address, Clock::time_point now);
  void succeeded(const std::string& address) { entries_.erase(address); }

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point next_attempt;
  };
  std::map<std::string, Entry> entries_;
};

class State {
 public:
  explicit State(Options opts);

  const Options& options() const { return opts_; }

  // Tokens. issue() returns {access, refresh} for the account; the old refresh token of a refresh
  // is used up.
  std::pair<std::string, std::string> issue(const std::string& email);
  bool password_ok(const std::string& email, const std::string& password) const;
  std::optional<std::string> take_refresh(const std::string& refresh_token);
  bool access_ok(const std::string& token) const;
  // The account a valid access token was issued to.
  std::optional<std::string> account_of(const std::string& token) const;
  SignInThrottle& throttle() { return throttle_; }
  void expire_all();

  // Canned failures: set (times 0 clears), and take one if any is left for the endpoint.
  void set_failure(Endpoint e, CannedFailure f);
  std::optional<CannedFailure> take_failure(Endpoint e);
  // Canned delays, the same way.
  void set_delay(Endpoint e, CannedDelay d);
  std::optional<std::chrono::milliseconds> take_delay(Endpoint e);

  void record_request(json::object r) { requests_.push_back(std::move(r)); }

  // Desktops: every one that ever connected stays listed; the session's current one is the latest
  // that is still connected.
  std::shared_ptr<Desktop> add_desktop(std::shared_ptr<Desktop> d);
  std::shared_ptr<Desktop> current_desktop(const std::string& session_id) const;
  // The same, for a phone: on a LAN server only a desktop of the phone's account.
  std::shared_ptr<Desktop> desktop_for(const Phone& p) const;
  void desktop_gone(const std::shared_ptr<Desktop>& d);
  // A text frame from a desktop: recorded, subscribe noted, acks handed to their waiter and phones.
  void desktop_frame(const std::shared_ptr<Desktop>& d, std::string_view text);

  void add_phone(std::shared_ptr<Phone> p);
  void phone_gone(const std::shared_ptr<Phone>& p);
  // A text frame from a phone: its operations go to the session's desktop.
  void phone_frame(const std::shared_ptr<Phone>& p, std::string_view text);

  // Sends {"type":"op","opId":…,"op":…} to the desktop; returns the op id used.
  std::string send_op(Desktop& d, const json::value& op, std::optional<std::string> op_id);
  void add_waiter(const std::string& op_id, std::shared_ptr<AckWaiter> w) { waiters_[op_id] = std::move(w); }
  void remove_waiter(const std::string& op_id) { waiters_.erase(op_id); }

  json::object to_json() const;

 private:
  struct Issued {
    std::string email;
    std::chrono::system_clock::time_point expires;
    std::uint64_t generation;
  };
  void load_tokens();
  void save_tokens() const;
  std::string random_token(std::string_view prefix);
  // Every phone of the desktop's session (on a LAN server: of its account too).
  void send_to_phones(const Desktop& d, const std::string& text);
  bool pairs(const Phone& p, const Desktop& d) const;
  void send_desktop_status(const std::string& session_id);

  Options opts_;
  std::mt19937_64 rng_;
  std::map<std::string, Issued> access_;
  std::map<std::string, std::string> refresh_;  // refresh token → email
  std::uint64_t generation_ = 0;                // tokens issued before it are expired
  std::map<Endpoint, CannedFailure> failures_;
  std::map<Endpoint, CannedDelay> delays_;
  json::array requests_;
  std::vector<std::shared_ptr<Desktop>> desktops_;
  std::vector<std::shared_ptr<Phone>> phones_;
  std::map<std::string, std::shared_ptr<AckWaiter>> waiters_;
  SignInThrottle throttle_;
  std::uint64_t next_op_ = 1;
};

// Queues a frame without waiting; a full or closed channel drops it.
void post(OutChannel& ch, Outgoing o);

}  // namespace heron::devserver
