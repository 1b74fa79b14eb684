// The async runtime and its few primitives: a 2-thread io_context, a one-shot channel, a bounded
// multi-producer queue that closes when its last sender goes, and a FIFO async mutex.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace heron {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// Asio's reactor (epoll with a timer descriptor) keeps the descriptor set to the expiry of a wait
// that was cancelled, so an idle process still wakes once when that time passes (30 s after the
// relay connected, for its connect limit). Call when a step's time limits are done with: a far-off
// wait on `timer`, cancelled at once, makes the reactor set the descriptor from the waits that remain.
void forget_cancelled_deadlines(asio::steady_timer& timer);

// One io_context run by a fixed pool of threads until the Runtime is destroyed.
class Runtime {
 public:
  static constexpr int kThreads = 2;

  explicit Runtime(int threads = kThreads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return ctx_.get_executor(); }
  asio::io_context& context() { return ctx_; }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

template <class T>
using Channel = asio::experimental::concurrent_channel<void(error_code, T)>;

template <class T>
class OneShotReceiver;

// Sends one value. Destroyed unsent, its receiver sees "no value".
template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    close();
    ch_ = std::move(o.ch_);
    return *this;
  }
  ~OneShotSender() { close(); }

  // False when the receiver has gone; the value is then dropped.
  bool send(T value) {
    if (!ch_) return false;
    bool ok = ch_->try_send(error_code{}, std::move(value));
    ch_.reset();  // the buffered value stays for the receiver
    return ok;
  }

 private:
  void close() {
    if (ch_) std::exchange(ch_, nullptr)->close();
  }
  std::shared_ptr<Channel<T>> ch_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  ~OneShotReceiver() {
    if (ch_) ch_->close();
  }

  // The value, or nullopt when the sender was destroyed without sending.
  asio::awaitable<std::optional<T>> receive() {
    auto [ec, value] = co_await ch_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(value));
  }

 private:
  std::shared_ptr<Channel<T>> ch_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot(const asio::any_io_executor& ex) {
  auto ch = std::make_shared<Channel<T>>(ex, 1);
  return {OneShotSender<T>(ch), OneShotReceiver<T>(ch)};
}

// A bounded queue with many senders and one receiver. It closes for the receiver when the last
// sender is gone, after the receiver has taken everything still queued; it closes for the senders
// when the receiver is gone.
template <class T>
class BoundedQueue {
  struct State {
    State(const asio::any_io_executor& ex, std::size_t capacity) : ch(ex, capacity) {}
    Channel<T> ch;
    std::atomic<bool> senders_gone{false};
  };

  // Shared by all copies of a Sender; its destruction is the last sender going away. It registers
  // no handler (it may run while the runtime is being torn down): it sets the flag and offers an
  // end marker without waiting. A receiver waiting on an empty queue takes the marker; if the
  // queue is full, the receiver is not waiting and finds the flag once it has drained the queue.
  struct SenderToken {
    explicit SenderToken(std::shared_ptr<State> s) : state(std::move(s)) {}
    SenderToken(const SenderToken&) = delete;
    SenderToken& operator=(const SenderToken&) = delete;
    ~SenderToken() {
      state->senders_gone.store(true, std::memory_order_release);
      state->ch.try_send(kEndMarker, T{});
    }
    std::shared_ptr<State> state;
  };

  static constexpr auto kEndMarker = asio::experimental::error::channel_closed;

 public:
  class Sender {
   public:
    // Waits for room. False when the receiver has gone; the value is then dropped.
    asio::awaitable<bool> send(T value) {
      auto [ec] = co_await token_->state->ch.async_send(error_code{}, std::move(value),
                                                         asio::as_tuple(asio::use_awaitable));
      co_return !ec;
    }

   private:
    friend class BoundedQueue;
    explicit Sender(std::shared_ptr<SenderToken> t) : token_(std::move(t)) {}
    std::shared_ptr<SenderToken> token_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    ~Receiver() {
      if (state_) state_->ch.close();
    }

    // The next value, or nullopt once every sender is gone and the queue is empty.
    asio::awaitable<std::optional<T>> receive() {
      while (!ended_) {
        std::optional<T> got;
        state_->ch.try_receive([&](error_code ec, T v) {
          if (ec) ended_ = true;
          else got.emplace(std::move(v));
        });
        if (got) co_return got;
        if (ended_ || state_->senders_gone.load(std::memory_order_acquire)) break;
        auto [ec, v] = co_await state_->ch.async_receive(asio::as_tuple(asio::use_awaitable));
        if (!ec) co_return std::optional<T>(std::move(v));
        ended_ = true;
      }
      ended_ = true;
      co_return std::nullopt;
    }

   private:
    friend class BoundedQueue;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
    bool ended_ = false;
  };

  static std::pair<Sender, Receiver> create(const asio::any_io_executor& ex, std::size_t capacity) {
    auto state = std::make_shared<State>(ex, capacity);
    auto token = std::make_shared<SenderToken>(state);
    return {Sender(std::move(token)), Receiver(std::move(state))};
  }
};

// A mutex for coroutines that grants the lock in request order. Held for one send at a time.
class AsyncMutex {
 public:
  explicit AsyncMutex(const asio::any_io_executor& ex) : ch_(ex, 1) {}

  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->ch_.try_receive([](error_code) {});
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  asio::awaitable<Guard> lock() {
    co_await ch_.async_send(error_code{}, asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  asio::experimental::concurrent_channel<void(error_code)> ch_;
};

}  // namespace heron
