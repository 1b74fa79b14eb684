// The injector task: the single consumer of the injection queue. It has the main thread perform
// each operation and waits for it to finish before taking the next, so operations never overlap.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <expected>
#include <functional>
#include <memory>

#include "injector/edit_ops.hpp"
#include "injector/inject_request.hpp"
#include "lib/app_handle.hpp"

namespace heron {

// Carries out one operation on the main thread: perform_op over a platform backend in the
// application, a stand-in in tests.
// The stop check tells it when to give up between the steps of a long operation.
using PerformOp = std::function<std::expected<void, InjectError>(const DesktopOp&, const StopCheck&)>;

// perform_op over `backend`, which must only be used on the main thread from then on.
PerformOp perform_with(std::shared_ptr<InjectBackend> backend);

// Takes requests in queue order until the queue is closed and empty. Each one becomes a job on the
// main thread that performs it, logs a failure, then sends the outcome on the request's reply
// and on the task's completion channel.
asio::awaitable<void> run_injector(SharedApp app, InjectReceiver queue, PerformOp perform);

}  // namespace heron
