#include "relay/supervisor_machine.hpp"

#include <algorithm>

namespace heron {

namespace {
using log::Level;
constexpr SupervisorRecord kConnectFailed{Level::Warn, "relay.connect_failed", true, true};
constexpr SupervisorRecord kAuthRejected{Level::Warn, "relay.auth_rejected, attempting refresh"};
constexpr SupervisorRecord kRefreshSkipped{Level::Warn, "relay.refresh_skipped no_refresh_token"};
constexpr SupervisorRecord kRefreshSucceeded{Level::Info, "relay.refresh_succeeded, reconnecting"};
// The same after a refresh whose tokens the relay refused too: the reconnect waits `backoff_ms`.
constexpr SupervisorRecord kRefreshSucceededWaiting{Level::Info, "relay.refresh_succeeded, reconnecting", false, true};
constexpr SupervisorRecord kRefreshDiscarded{Level::Info, "relay.refresh_discarded, the credentials changed meanwhile"};
constexpr SupervisorRecord kRefreshTerminal{Level::Warn, "relay.refresh_terminal, clearing auth", true};
constexpr SupervisorRecord kRefreshTransient{Level::Warn, "relay.refresh_transient, will retry", true};
constexpr SupervisorRecord kDisconnectedClean{Level::Info, "relay.disconnected_clean"};
}  // namespace

Decision SupervisorMachine::wait(std::optional<SupervisorRecord> record, bool reconnecting, bool clear_auth) const {
  return Decision{Decision::Next::Wait, record, reconnecting, clear_auth, delay_ms_};
}

Decision SupervisorMachine::on_session_end(SessionOutcome::Kind outcome, bool upgraded) {
  if (upgraded && refreshed_) {
    // The refreshed tokens were taken: the refresh has done its part, as a reset.
    refreshed_ = false;
    delay_ms_ = kInitialBackoffMs;
  }
  switch (outcome) {
    case SessionOutcome::Kind::Failure:
      return wait(kConnectFailed, true, false);
    case SessionOutcome::Kind::AuthRejected:
      return Decision{.next = Decision::Next::CheckRefreshToken, .record = kAuthRejected, .show_reconnecting = true};
    case SessionOutcome::Kind::Clean:
      break;
  }
  delay_ms_ = kInitialBackoffMs;
  return wait(kDisconnectedClean, false, false);
}

Decision SupervisorMachine::on_refresh_token(bool held) {
  if (held) return Decision{.next = Decision::Next::Refresh, .record = std::nullopt};
  return wait(kRefreshSkipped, false, true);
}

Decision SupervisorMachine::on_refresh(RefreshResult result) {
  switch (result) {
    case RefreshResult::Succeeded:
      if (refreshed_) return wait(kRefreshSucceededWaiting, false, false);
      refreshed_ = true;
      return Decision{.next = Decision::Next::RunSession, .record = kRefreshSucceeded};
    case RefreshResult::Discarded:
      // Whoever changed the credentials decided what the next session presents; it starts now.
      return Decision{.next = Decision::Next::RunSession, .record = kRefreshDiscarded};
    case RefreshResult::Rejected:
      return wait(kRefreshTerminal, false, true);
    case RefreshResult::Transient:
      break;
  }
  return wait(kRefreshTransient, false, false);
}

Decision SupervisorMachine::on_wait_done() {
  delay_ms_ = std::min(delay_ms_ * 2, kMaxBackoffMs);
  return Decision{.next = Decision::Next::RunSession, .record = std::nullopt};
}

}  // namespace heron
