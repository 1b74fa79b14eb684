#include "lib/async.hpp"

#include <chrono>

namespace heron {

void forget_cancelled_deadlines(asio::steady_timer& timer) {
  // The reactor recomputes its wake-up when a wait becomes the earliest one; with the limits gone,
  // this one is, and its expiry is beyond the reactor's own five-minute cap.
  timer.expires_after(std::chrono::hours(24));
  timer.async_wait([](const error_code&) {});
  timer.cancel();
}

Runtime::Runtime(int threads) : ctx_(threads), work_(asio::make_work_guard(ctx_)) {
  threads_.reserve(static_cast<std::size_t>(threads));
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  ctx_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace heron
