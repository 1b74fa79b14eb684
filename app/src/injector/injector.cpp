#include "injector/injector.hpp"

#include <optional>
#include <string>
#include <utility>

#include "lib/log.hpp"

namespace heron {

PerformOp perform_with(std::shared_ptr<InjectBackend> backend) {
  return [backend = std::move(backend)](const DesktopOp& op, const StopCheck& stop) {
    return perform_op(op, *backend, stop);
  };
}

namespace {

// The main-thread job; its one outcome goes to the injector task, which passes it on to the
// requester. Dropped unrun or withdrawn, it sends nothing.
struct Job {
  InjectRequest request;
  OneShotSender<AckStatus> done;
  PerformOp perform;

  void operator()() {
    // Its connection was ended by Sign out after it was queued: none of it may happen now.
    if (request.withdrawn()) {
      log::debug(log::kInjector, "injector.withdrawn", {{"op_id", request.op_id}});
      return;
    }
    std::expected<void, InjectError> result =
        request.refusal ? std::expected<void, InjectError>(std::unexpect, *request.refusal) : perform(request.op, [this] { return request.stop_requested(); });
    AckStatus outcome = AckStatus::Injected;
    if (!result) {
      log::warn(log::kInjector, "injector.failed", {{"op_id", request.op_id}, {"error", result.error().text()}});
      outcome = AckStatus::Failed;
    }
    done.send(outcome);
  }
};

}  // namespace

asio::awaitable<void> run_injector(SharedApp app, InjectReceiver queue, PerformOp perform) {
  log::info(log::kInjector, "injector.ready (main-thread dispatch)");
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<InjectRequest> request = co_await queue.receive();
    if (!request) break;

    // The requester's reply stays here: the job's outcome marks the main thread as free again
    // and is then passed on. A request dropped or withdrawn leaves the reply unsent.
    std::optional<OneShotSender<AckStatus>> reply = std::exchange(request->reply, std::nullopt);
    auto [done_tx, done_rx] = make_oneshot<AckStatus>(ex);
    auto handed = app->run_on_main_thread(Job{std::move(*request), std::move(done_tx), perform});
    if (!handed) {
      log::warn(log::kInjector, "injector.dispatch_failed", {{"error", handed.error()}});
      continue;
    }
    std::optional<AckStatus> outcome = co_await done_rx.receive();
    // A requester that stopped listening is no error: the operation was performed all the same.
    if (outcome && reply) reply->send(*outcome);
  }
  log::info(log::kInjector, "injector.shutdown");
}

}  // namespace heron
