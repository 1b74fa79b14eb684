// One connection to Redis driven by the server's io_context: hiredis's asynchronous API with an
// Asio adapter of ours (the socket is watched with a stream_descriptor), so Redis I/O shares the
// one network thread with everything else. It connects again by itself, a second after each loss.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct redisAsyncContext;

namespace heron::server {

// A reply, reduced to what our commands return.
struct RedisValue {
  enum class Kind : std::uint8_t { Nil, Text, Integer, Array };
  Kind kind = Kind::Nil;
  std::string text;
  long long integer = 0;
  std::vector<RedisValue> items;
};
// An error reply or a lost connection, as text.
using RedisReply = std::expected<RedisValue, std::string>;

class RedisClient {
 public:
  // `url`: redis://[:password@]host:port or unix:/path; with a password, AUTH is the first
  // command on every connection, and the connection counts as up only once it was accepted.
  RedisClient(boost::asio::any_io_executor ex, std::string url);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Called (on the network thread) when the connection comes up and when it is lost.
  std::function<void()> on_up, on_down;
  // Called when a subscription is confirmed.
  std::function<void()> on_subscribed;

  void start();
  bool connected() const { return ac_ != nullptr && up_; }

  // Sends a command; `done` gets its reply, or an error when the connection is down or lost first.
  void command(const std::vector<std::string>& args, std::function<void(RedisReply)> done);
  // Subscribes this connection (which then takes no other commands) to `channel`; `on_message`
  // gets each message's payload.
  void subscribe(const std::string& channel, std::function<void(std::string_view)> on_message);

  struct Watch;  // the adapter's state, shared with pending waits

 private:
  void connect();
  void schedule_reconnect();
  static void connected_cb(const redisAsyncContext* ac, int status);
  static void disconnected_cb(const redisAsyncContext* ac, int status);
  void lost();

  boost::asio::any_io_executor ex_;
  std::string url_;
  redisAsyncContext* ac_ = nullptr;
  bool up_ = false;
  bool stopping_ = false;
  std::shared_ptr<Watch> watch_;
  boost::asio::steady_timer retry_;
  std::function<void(std::string_view)> on_message_;
  std::string password_;
};

}  // namespace heron::server
