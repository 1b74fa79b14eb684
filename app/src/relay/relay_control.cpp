#include "relay/relay_control.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "lib/log.hpp"

namespace heron {

namespace asio = boost::asio;

bool RelayControl::end_live(bool tokenless_only) {
  std::function<void()> close;
  {
    std::lock_guard lock(mutex_);
    if (live_id_ != 0 && !(tokenless_only && live_has_token_)) {
      // Set before the close is even posted: from here on the injector skips this connection's ops.
      cancelled_->store(true, std::memory_order_release);
      close = close_;
    }
  }
  if (close) close();
  return static_cast<bool>(close);
}

void RelayControl::end_connection() {
  bool live = end_live(false);
  log::info(log::kRelay, "relay.end_connection", {{"live", live}});
}

void RelayControl::reconnect_now() {
  end_live(false);
  wake();
}

void RelayControl::connect_with_new_token() {
  {
    std::lock_guard lock(mutex_);
    // The live session already presents a token; it goes on until it ends by itself.
    if (live_id_ != 0 && live_has_token_) return;
  }
  end_live(true);
  wake();
}

void RelayControl::wake() {
  std::shared_ptr<WakeChannel> ch;
  {
    std::lock_guard lock(mutex_);
    ch = wake_;
  }
  // Full means a request is already pending: they count as one.
  if (ch) (void)ch->try_send(boost::system::error_code{});
}

std::shared_ptr<RelayControl::WakeChannel> RelayControl::channel(const asio::any_io_executor& ex) {
  std::lock_guard lock(mutex_);
  if (!wake_) wake_ = std::make_shared<WakeChannel>(ex, 1);
  return wake_;
}

asio::awaitable<void> RelayControl::wait(asio::awaitable<void> sleep) {
  using namespace asio::experimental::awaitable_operators;
  auto ch = channel(co_await asio::this_coro::executor);
  (void)co_await (std::move(sleep) || ch->async_receive(asio::as_tuple(asio::use_awaitable)));
}

void RelayControl::forget_requests(const asio::any_io_executor& ex) {
  channel(ex)->try_receive([](boost::system::error_code) {});
}

RelayControl::Registration RelayControl::attach(std::shared_ptr<std::atomic<bool>> cancelled,
                                                std::function<void()> close, bool has_token) {
  std::lock_guard lock(mutex_);
  live_id_ = next_id_++;
  live_has_token_ = has_token;
  cancelled_ = std::move(cancelled);
  close_ = std::move(close);
  return Registration(this, live_id_);
}

RelayControl::Registration::~Registration() {
  if (!control_) return;
  std::function<void()> close;
  std::shared_ptr<std::atomic<bool>> cancelled;
  {
    std::lock_guard lock(control_->mutex_);
    if (control_->live_id_ != id_) return;
    control_->live_id_ = 0;
    // Destroyed outside the lock: they hold a share of the connection.
    close = std::move(control_->close_);
    cancelled = std::move(control_->cancelled_);
  }
}

}  // namespace heron
