// A handle on the relay supervisor, kept by the shell: Sign out ends the live connection through
// it, a sign-in and a wake from sleep have the supervisor connect afresh at once. Created before
// the supervisor starts; safe from any thread.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace heron {

class RelayControl {
 public:
  // Ends the live connection, whatever step it is in: its session ends as Clean, and none of the
  // operations it received is performed from now on, also those still waiting in the injection
  // queue. Between connections there is nothing to end and nothing happens.
  void end_connection();

  // The live connection may be dead (the computer slept): end it as above, and have the supervisor
  // connect again without waiting out its back-off.
  void reconnect_now();

  // Someone signed in: the supervisor connects at once, presenting the new token. A live
  // connection that carries no token is ended first; one that carries a token is left alone.
  void connect_with_new_token();

  // What run_session registers for its connection: the flag every one of its InjectRequests
  // shares, and how to close it (the closer only posts the close to the connection's strand).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept : control_(std::exchange(o.control_, nullptr)), id_(o.id_) {}
    Registration& operator=(Registration&&) = delete;
    ~Registration();

   private:
    friend class RelayControl;
    Registration(RelayControl* c, std::uint64_t id) : control_(c), id_(id) {}
    RelayControl* control_ = nullptr;
    std::uint64_t id_ = 0;
  };
  Registration attach(std::shared_ptr<std::atomic<bool>> cancelled, std::function<void()> close, bool has_token);

  // For the supervisor. Its wait between attempts: `sleep` runs until it ends or a reconnect
  // request cuts it short. A request made while no wait was running cuts the next wait.
  boost::asio::awaitable<void> wait(boost::asio::awaitable<void> sleep);
  // Forgets earlier requests: called as a session starts, since it reads the credentials afresh.
  // Requests made from the first call on are kept for the next wait.
  void forget_requests(const boost::asio::any_io_executor& ex);

 private:
  using WakeChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Ends the live connection if `tokenless_only` allows it; true if there was one.
  bool end_live(bool tokenless_only);
  void wake();
  std::shared_ptr<WakeChannel> channel(const boost::asio::any_io_executor& ex);

  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::uint64_t live_id_ = 0;  // 0: no live connection
  bool live_has_token_ = false;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::function<void()> close_;
  std::shared_ptr<WakeChannel> wake_;  // holds at most one pending request
};

}  // namespace heron
