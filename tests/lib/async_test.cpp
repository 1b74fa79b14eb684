#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "lib/async.hpp"
#include "support/run_async.hpp"

namespace heron {
namespace {

using test::run_sync;

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

TEST(OneShot, DeliversTheValueOrNothingWhenTheSenderIsDroppedUnsent) {
  Runtime rt;
  auto [tx, rx] = make_oneshot<int>(rt.executor());
  EXPECT_TRUE(tx.send(7));
  EXPECT_EQ(run_sync(rt, rx.receive()), 7);

  auto [tx2, rx2] = make_oneshot<int>(rt.executor());
  { auto gone = std::move(tx2); }
  EXPECT_EQ(run_sync(rt, rx2.receive()), std::nullopt);
}

TEST(OneShot, ReceiverWaitingWhileTheSenderIsDroppedWakesWithNothing) {
  Runtime rt;
  auto [tx, rx] = make_oneshot<int>(rt.executor());
  auto fut = asio::co_spawn(rt.executor(), rx.receive(), asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  { auto gone = std::move(tx); }
  EXPECT_EQ(fut.get(), std::nullopt);
}

TEST(OneShot, SendingToAGoneReceiverIsNotAnError) {
  Runtime rt;
  auto [tx, rx] = make_oneshot<int>(rt.executor());
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

TEST(BoundedQueue, LastSenderGoneClosesOnlyAfterEverythingQueuedIsTaken) {
  Runtime rt;
  auto [tx, rx] = BoundedQueue<std::string>::create(rt.executor(), 64);
  for (auto s : {"a", "b", "c"}) EXPECT_TRUE(run_sync(rt, tx.send(s)));
  { auto gone = std::move(tx); }
  std::vector<std::string> got;
  while (auto v = run_sync(rt, rx.receive())) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(BoundedQueue, ReceiverWaitingOnAnEmptyQueueSeesTheLastSenderGo) {
  Runtime rt;
  auto [tx, rx] = BoundedQueue<int>::create(rt.executor(), 4);
  auto fut = asio::co_spawn(rt.executor(), rx.receive(), asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  { auto gone = std::move(tx); }
  EXPECT_EQ(fut.get(), std::nullopt);
}

asio::awaitable<bool> send_three(BoundedQueue<int>::Sender tx, std::atomic<int>& sent) {
  for (int i = 0; i < 3; ++i) {
    if (!co_await tx.send(i)) co_return false;
    ++sent;
  }
  co_return true;
}

TEST(BoundedQueue, FullQueueMakesTheSenderWaitAndAGoneReceiverFailsIt) {
  Runtime rt;
  auto [tx, rx] = BoundedQueue<int>::create(rt.executor(), 2);
  std::atomic<int> sent{0};
  auto fut = asio::co_spawn(rt.executor(), send_three(tx, sent), asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sent.load(), 2) << "the third send must wait for room";
  EXPECT_EQ(run_sync(rt, rx.receive()), 0);
  EXPECT_TRUE(fut.get());
  EXPECT_EQ(sent.load(), 3);

  auto [tx2, rx2] = BoundedQueue<int>::create(rt.executor(), 2);
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(run_sync(rt, tx2.send(1)));
}

struct LockLog {
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> inside{0}, max_inside{0};
};

// Parameters by value: a coroutine lambda's captures would not outlive the lambda object.
asio::awaitable<void> take_lock(AsyncMutex& mutex, LockLog& log, int i) {
  auto g = co_await mutex.lock();
  int now = ++log.inside;
  log.max_inside = std::max(log.max_inside.load(), now);
  {
    std::lock_guard l(log.m);
    log.order.push_back(i);
  }
  co_await sleep_ms(2);
  --log.inside;
}

TEST(AsyncMutex, GrantsTheLockInRequestOrderAndOneAtATime) {
  Runtime rt;
  AsyncMutex mutex(rt.executor());
  LockLog log;
  auto first = run_sync(rt, mutex.lock());  // held while the others queue up
  std::vector<std::future<void>> done;
  for (int i = 0; i < 8; ++i) {
    done.push_back(asio::co_spawn(rt.executor(), take_lock(mutex, log, i), asio::use_future));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // request order 0..7
  }
  { auto release = std::move(first); }
  for (auto& f : done) f.get();
  EXPECT_EQ(log.order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(log.max_inside.load(), 1);
}

}  // namespace
}  // namespace heron
