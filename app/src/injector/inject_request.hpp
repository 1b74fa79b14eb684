// One queued editing operation, and the bounded queue that carries them to the injector.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "injector/edit_ops.hpp"
#include "lib/async.hpp"
#include "protocol/protocol.hpp"

namespace heron {

struct InjectRequest {
  // Receives the operation's outcome exactly once; dropped unsent when the request is discarded.
  std::optional<OneShotSender<AckStatus>> reply;
  std::string op_id;
  DesktopOp op;
  // Shared by every request of one relay connection and set when that connection is ended on
  // request (Sign out): such a request must not be performed any more. The injector checks
  // withdrawn() on the main thread right before performing, and drops the request (reply unsent)
  // when it is set. Null for a request that cannot be withdrawn.
  std::shared_ptr<const std::atomic<bool>> cancelled = nullptr;
  // Set when the operation was refused on receipt (see refuse_oversized): it fails with this error
  // in its turn, so its outcome keeps its place among the others, and nothing of it is performed.
  std::optional<InjectError> refusal = std::nullopt;
  // Shared by every request of one relay connection and set when that connection has ended, for
  // whatever reason. A queued request is still performed (its outcome is simply dropped), but one
  // in progress stops at its next step: nobody waits for it any more. Null: never ends.
  std::shared_ptr<const std::atomic<bool>> connection_ended = nullptr;


  bool withdrawn() const { return cancelled && cancelled->load(std::memory_order_acquire); }
  // Whether an operation in progress should stop at its next step.
  bool stop_requested() const {
    return withdrawn() || (connection_ended && connection_ended->load(std::memory_order_acquire));
  }
};

// An operation beyond within_limits() becomes a refusal before it is queued: its text is dropped at
// once, so that the queue never holds more than its capacity of texts of the largest allowed size.
inline void refuse_oversized(InjectRequest& request) {
  auto ok = within_limits(request.op);
  if (ok) return;
  request.refusal = std::move(ok.error());
  request.op = op::Insert{};
}

inline constexpr std::size_t kInjectQueueCapacity = 64;

using InjectQueue = BoundedQueue<InjectRequest>;
using InjectSender = InjectQueue::Sender;
using InjectReceiver = InjectQueue::Receiver;

}  // namespace heron
