// The injector task: one operation at a time through the main thread, outcomes on the reply, the
// dispatch-failure path and the end of the queue.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>

#include "injector/injector.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"

namespace heron {
namespace {

using test::LogCapture;
using test::run_sync;

// The shell stand-in, also noting each hand-over in order with the notes its jobs add.
class NotingApp : public test::FakeApp {
 public:
  std::expected<void, std::string> run_on_main_thread(Job job) override {
    note("handed " + std::to_string(++handovers_));
    return FakeApp::run_on_main_thread(std::move(job));
  }
  void note(std::string text) {
    std::lock_guard lock(mutex_);
    notes_.push_back(std::move(text));
  }
  std::vector<std::string> notes() const {
    std::lock_guard lock(mutex_);
    return notes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> notes_;
  std::atomic<int> handovers_ = 0;
};

using Reply = OneShotReceiver<AckStatus>;

// Queue, task and main thread of one test. `perform` stands in for perform_op and notes each call.
struct Harness {
  explicit Harness(std::function<std::expected<void, InjectError>(const DesktopOp&)> fail = {})
      : app(std::make_shared<NotingApp>()) {
    auto [tx, rx] = InjectQueue::create(rt.executor(), kInjectQueueCapacity);
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
    perform = [app = app.get(), fail = std::move(fail)](const DesktopOp& op,
                                                        const StopCheck& stop) -> std::expected<void, InjectError> {
      EXPECT_EQ(std::this_thread::get_id(), app->main_thread_id()) << "performed off the main thread";
      app->note("perform " + describe(op) + (stop() ? " (asked to stop)" : ""));
      if (fail) return fail(op);
      return {};
    };
  }

  void start() {
    task = asio::co_spawn(rt.executor(), run_injector(app, std::move(*receiver), perform), asio::use_future);
  }

  // Queues a request; its reply receiver when `with_reply`.
  std::optional<Reply> queue(std::string op_id, DesktopOp op, bool with_reply = true,
                             std::shared_ptr<const std::atomic<bool>> cancelled = nullptr) {
    InjectRequest request{std::nullopt, std::move(op_id), std::move(op), std::move(cancelled)};
    std::optional<Reply> reply;
    if (with_reply) {
      auto [tx, rx] = make_oneshot<AckStatus>(rt.executor());
      request.reply.emplace(std::move(tx));
      reply.emplace(std::move(rx));
    }
    EXPECT_TRUE(run_sync(rt, sender->send(std::move(request))));
    return reply;
  }

  std::optional<AckStatus> outcome(std::optional<Reply>& reply) { return run_sync(rt, reply->receive()); }

  // Drops the last sender and waits for the task to end.
  void finish() {
    sender.reset();
    ASSERT_EQ(task.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the injector did not end";
  }

  LogCapture logs;
  Runtime rt;
  std::shared_ptr<NotingApp> app;
  std::optional<InjectSender> sender;
  std::optional<InjectReceiver> receiver;
  PerformOp perform;
  std::future<void> task;
};

TEST(Injector, PerformsOneOperationAtATimeInQueueOrder) {
  Harness h;
  h.start();
  auto first = h.queue("a", op::NewLine{});
  auto second = h.queue("b", op::NextField{});
  EXPECT_EQ(h.outcome(first), AckStatus::Injected);
  EXPECT_EQ(h.outcome(second), AckStatus::Injected);
  h.finish();
  // The second job is handed over only once the first has run to its end.
  EXPECT_EQ(h.app->notes(), (std::vector<std::string>{"handed 1", "perform NewLine", "handed 2", "perform NextField"}));
  EXPECT_EQ(h.logs.matching("injector.ready (main-thread dispatch)").size(), 1u);
  EXPECT_TRUE(h.logs.matching("injector.failed").empty());
}

TEST(Injector, RefusedHandOverDropsTheRequestAndTakesTheNext) {
  Harness h;
  h.app->refuse_jobs(true);
  h.start();
  auto refused = h.queue("a", op::NewLine{});
  EXPECT_EQ(h.outcome(refused), std::nullopt) << "a refused request has no outcome";
  ASSERT_TRUE(h.logs.wait_for("injector.dispatch_failed"));
  h.app->refuse_jobs(false);
  auto next = h.queue("b", op::NewParagraph{});
  EXPECT_EQ(h.outcome(next), AckStatus::Injected);
  h.finish();
  EXPECT_EQ(h.logs.matching("injector.dispatch_failed"),
            std::vector<std::string>{" WARN heron_receiver_lib::injector: injector.dispatch_failed error=\"event loop gone\""});
  EXPECT_TRUE(h.logs.matching("injector.failed").empty());
  EXPECT_EQ(h.app->notes(), (std::vector<std::string>{"handed 1", "handed 2", "perform NewParagraph"}));
}

TEST(Injector, RequestWithoutReplyIsPerformed) {
  Harness h;
  h.start();
  h.queue("a", op::ClearField{}, false);
  auto after = h.queue("b", op::NewLine{});
  EXPECT_EQ(h.outcome(after), AckStatus::Injected);
  h.finish();
  EXPECT_EQ(h.app->notes(), (std::vector<std::string>{"handed 1", "perform ClearField", "handed 2", "perform NewLine"}));
}

TEST(Injector, FailureIsLoggedOnceWithTheOpIdBeforeFailedReachesTheRequester) {
  Harness h([](const DesktopOp&) -> std::expected<void, InjectError> {
    return std::unexpected(InjectError{InjectError::Kind::Keyboard, "no key for v"});
  });
  h.start();
  auto reply = h.queue("op-7", op::Insert{"hi"});
  EXPECT_EQ(h.outcome(reply), AckStatus::Failed);
  // Read as soon as Failed arrived: the record must already be there.
  EXPECT_EQ(h.logs.matching("injector.failed"),
            std::vector<std::string>{
                " WARN heron_receiver_lib::injector: injector.failed op_id=\"op-7\" error=\"keyboard: no key for v\""});
  h.finish();
  EXPECT_EQ(h.logs.matching("injector.failed").size(), 1u);
}

TEST(Injector, ClosedQueuePerformsWhatIsLeftThenShutsDown) {
  Harness h;
  auto a = h.queue("a", op::NewLine{});
  auto b = h.queue("b", op::NextField{});
  auto c = h.queue("c", op::PreviousField{});
  h.sender.reset();  // every sender gone with three requests waiting
  h.start();
  h.finish();
  EXPECT_EQ(h.app->notes(), (std::vector<std::string>{"handed 1", "perform NewLine", "handed 2", "perform NextField",
                                                      "handed 3", "perform PreviousField"}));
  for (auto* r : {&a, &b, &c}) EXPECT_EQ(h.outcome(*r), AckStatus::Injected);
  auto shutdown = h.logs.matching("injector.shutdown");
  ASSERT_EQ(shutdown.size(), 1u);
  EXPECT_EQ(shutdown[0], " INFO heron_receiver_lib::injector: injector.shutdown");
  EXPECT_EQ(h.logs.lines().back(), shutdown[0]) << "shutdown is the task's last record";
}

TEST(Injector, WithdrawnRequestIsNotPerformedAndHasNoOutcome) {
  Harness h;
  auto cancelled = std::make_shared<std::atomic<bool>>(true);
  h.start();
  auto withdrawn = h.queue("a", op::Insert{"late"}, true, cancelled);
  auto live = h.queue("b", op::NewLine{});
  EXPECT_EQ(h.outcome(withdrawn), std::nullopt);
  EXPECT_EQ(h.outcome(live), AckStatus::Injected);
  h.finish();
  EXPECT_EQ(h.app->notes(), (std::vector<std::string>{"handed 1", "handed 2", "perform NewLine"}));
}

// An insert refused on receipt (too long) fails in its turn, logged like any failure, and
// nothing of it is performed.
TEST(Injector, RefusedOnReceiptFailsInItsTurnWithoutBeingPerformed) {
  Harness h;
  h.start();
  InjectRequest request{std::nullopt, "big", op::Insert{std::string(kMaxInsertBytes + 1, 'a')}};
  refuse_oversized(request);
  ASSERT_TRUE(request.refusal);
  EXPECT_EQ(std::get<op::Insert>(request.op).text, "") << "the text is kept in the queue";
  auto [tx, rx] = make_oneshot<AckStatus>(h.rt.executor());
  request.reply.emplace(std::move(tx));
  std::optional<Reply> refused;
  refused.emplace(std::move(rx));
  ASSERT_TRUE(run_sync(h.rt, h.sender->send(std::move(request))));
  auto next = h.queue("b", op::NewLine{});
  EXPECT_EQ(h.outcome(refused), AckStatus::Failed);
  EXPECT_EQ(h.outcome(next), AckStatus::Injected);
  h.finish();
  EXPECT_EQ(h.logs.matching("injector.failed"),
            std::vector<std::string>{" WARN heron_receiver_lib::injector: injector.failed op_id=\"big\" error=\"insert: the "
                                     "text is 65537 bytes, more than the 65536 one insert may carry; nothing was typed\""});
  EXPECT_EQ(h.app->notes(), (std::vector<std::string>{"handed 1", "handed 2", "perform NewLine"}));
}

// A request whose connection has ended is still performed once taken (its outcome is dropped),
// but the operation is told to stop at its next step; so is one whose connection was signed out
// after it started.
TEST(Injector, AnOperationWhoseConnectionEndedIsToldToStop) {
  Harness h;
  h.start();
  auto ended = std::make_shared<std::atomic<bool>>(true);
  InjectRequest request{std::nullopt, "a", op::Backspace{BackspaceScope::Char, 500}};
  request.connection_ended = ended;
  ASSERT_TRUE(run_sync(h.rt, h.sender->send(std::move(request))));
  auto live = h.queue("b", op::NewLine{});
  EXPECT_EQ(h.outcome(live), AckStatus::Injected);
  h.finish();
  EXPECT_EQ(h.app->notes(), (std::vector<std::string>{"handed 1", "perform Backspace { scope: char, count: 500 } (asked "
                                                      "to stop)", "handed 2", "perform NewLine"}));
}

}  // namespace
}  // namespace heron
