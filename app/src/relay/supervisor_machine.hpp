// The relay supervisor's decisions, without I/O: an event goes in (a session ended, a refresh
// token was or was not held, a refresh finished, a wait finished), the next step comes out. The
// back-off delay is plain state here; the coroutine layer in relay_supervisor.cpp carries it out.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/log.hpp"
#include "relay/session_outcome.hpp"

namespace heron {

inline constexpr std::uint64_t kInitialBackoffMs = 500;
inline constexpr std::uint64_t kMaxBackoffMs = 30'000;

// Discarded: the service answered, but the credentials had changed meanwhile (a sign-out, another
// sign-in), so its answer was not applied.
enum class RefreshResult : std::uint8_t { Succeeded, Discarded, Rejected, Transient };

// One log record the supervisor writes; its `error` field is the text of the event that caused it.
struct SupervisorRecord {
  log::Level level;
  std::string_view message;
  bool with_error = false;    // carries `error`
  bool with_backoff = false;  // carries `backoff_ms` = Decision::wait_ms
  bool operator==(const SupervisorRecord&) const = default;
};

struct Decision {
  enum class Next : std::uint8_t {
    RunSession,         // start the next session now
    CheckRefreshToken,  // copy the refresh token and email, then report on_refresh_token()
    Refresh,            // call refresh_tokens, then report on_refresh()
    Wait,               // sleep wait_ms, then report on_wait_done()
  };
  Next next;
  std::optional<SupervisorRecord> record;  // written first
  bool show_reconnecting = false;          // then the tray is set to Reconnecting
  bool clear_auth = false;                 // then the user is signed out
  std::uint64_t wait_ms = 0;               // for Wait
  bool operator==(const Decision&) const = default;
};

class SupervisorMachine {
 public:
  // `upgraded`: the session's connection got past the upgrade (the relay took its token).
  Decision on_session_end(SessionOutcome::Kind outcome, bool upgraded = false);
  Decision on_refresh_token(bool held);
  Decision on_refresh(RefreshResult result);
  // Doubles the delay, at most kMaxBackoffMs, and runs the next session.
  Decision on_wait_done();

  // The wait that follows the next failure.
  std::uint64_t delay_ms() const { return delay_ms_; }

 private:
  Decision wait(std::optional<SupervisorRecord> record, bool reconnecting, bool clear_auth) const;

  // Only a clean end, and a session past the upgrade after a successful refresh, bring it back to
  // kInitialBackoffMs.
  std::uint64_t delay_ms_ = kInitialBackoffMs;
  // A refresh succeeded and no session has got past the upgrade since. The first successful
  // refresh reconnects at once; while the relay keeps refusing the tokens it hands out (clock
  // skew, a key it has not seen yet, an account barred from the relay only), each later one waits
  // like a failure, so that connect, refusal and refresh never run in a tight loop.
  bool refreshed_ = false;
};

}  // namespace heron
