#include "lib/resolve.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/async.hpp"

namespace heron {

namespace {
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> lookup(std::string host, std::string port, OneShotSender<Resolved> result) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, endpoints] = co_await resolver.async_resolve(host, port, kTuple);
  (void)result.send(Resolved{ec, std::move(endpoints)});  // nobody may be waiting any more
}
}  // namespace

asio::awaitable<Resolved> resolve_until(std::string host, std::string port, asio::steady_timer& limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = make_oneshot<Resolved>(ex);
  asio::co_spawn(ex, lookup(std::move(host), std::move(port), std::move(tx)), asio::detached);
  auto first = co_await (rx.receive() || limit.async_wait(kTuple));
  if (first.index() == 1) {
    auto [ec] = std::get<1>(first);
    co_return Resolved{ec ? ec : error_code(asio::error::timed_out), {}};
  }
  auto got = std::get<0>(std::move(first));
  if (!got) co_return Resolved{asio::error::operation_aborted, {}};
  co_return std::move(*got);
}

}  // namespace heron
