// The supervisor's decisions driven as tables of events, with no sockets and no clocks.
#include "relay/supervisor_machine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace heron {
namespace {

using Next = Decision::Next;
using Kind = SessionOutcome::Kind;

// ...Upgraded: the session's connection got past the upgrade before it ended.
enum class Ev {
  Failure,
  FailureUpgraded,
  AuthRejected,
  Clean,
  TokenHeld,
  NoToken,
  RefreshOk,
  RefreshDiscarded,
  RefreshRejected,
  RefreshTransient,
  WaitDone
};

struct Step {
  Ev event;
  Next next;
  std::string message = "";  // "" = no record
  std::uint64_t wait_ms = 0;
  bool reconnecting = false;
  bool clear_auth = false;
};

Decision feed(SupervisorMachine& m, Ev ev) {
  switch (ev) {
    case Ev::Failure: return m.on_session_end(Kind::Failure);
    case Ev::FailureUpgraded: return m.on_session_end(Kind::Failure, true);
    case Ev::AuthRejected: return m.on_session_end(Kind::AuthRejected);
    case Ev::Clean: return m.on_session_end(Kind::Clean);
    case Ev::TokenHeld: return m.on_refresh_token(true);
    case Ev::NoToken: return m.on_refresh_token(false);
    case Ev::RefreshOk: return m.on_refresh(RefreshResult::Succeeded);
    case Ev::RefreshDiscarded: return m.on_refresh(RefreshResult::Discarded);
    case Ev::RefreshRejected: return m.on_refresh(RefreshResult::Rejected);
    case Ev::RefreshTransient: return m.on_refresh(RefreshResult::Transient);
    case Ev::WaitDone: return m.on_wait_done();
  }
  return {};
}

void run_script(const char* name, const std::vector<Step>& steps) {
  SupervisorMachine m;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    Decision d = feed(m, s.event);
    std::string where = std::string(name) + ", step " + std::to_string(i);
    EXPECT_EQ(d.next, s.next) << where;
    EXPECT_EQ(d.record ? std::string(d.record->message) : "", s.message) << where;
    if (s.next == Next::Wait) {
      EXPECT_EQ(d.wait_ms, s.wait_ms) << where;
    }
    EXPECT_EQ(d.show_reconnecting, s.reconnecting) << where;
    EXPECT_EQ(d.clear_auth, s.clear_auth) << where;
  }
}

constexpr const char* kFailed = "relay.connect_failed";
constexpr const char* kAuth = "relay.auth_rejected, attempting refresh";
constexpr const char* kSkipped = "relay.refresh_skipped no_refresh_token";
constexpr const char* kRefreshed = "relay.refresh_succeeded, reconnecting";
constexpr const char* kTerminal = "relay.refresh_terminal, clearing auth";
constexpr const char* kTransient = "relay.refresh_transient, will retry";
constexpr const char* kClean = "relay.disconnected_clean";

Step failed(std::uint64_t ms) { return {Ev::Failure, Next::Wait, kFailed, ms, true}; }
Step waited() { return {Ev::WaitDone, Next::RunSession}; }

TEST(SupervisorBackoff, DoublesToThirtySecondsCeiling) {
  std::vector<Step> steps;
  for (std::uint64_t ms : {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}) {
    steps.push_back(failed(ms));
    steps.push_back(waited());
  }
  run_script("unreachable relay", steps);
}

TEST(SupervisorBackoff, ResetsOnlyAfterCleanEndOrSuccessfulRefresh) {
  run_script("clean end, then a failure",
             {{Ev::Clean, Next::Wait, kClean, 500}, waited(), failed(1000), waited(), failed(2000)});
  run_script("clean end after failures",
             {failed(500), waited(), failed(1000), waited(), {Ev::Clean, Next::Wait, kClean, 500}, waited(),
              failed(1000)});
  // A connection that lived long and then dropped is still a failure: no reset.
  run_script("three failures, then a long-lived session that fails",
             {failed(500), waited(), failed(1000), waited(), failed(2000), waited(), failed(4000)});
  // The refresh's reset waits until its tokens were taken: a session past the upgrade.
  run_script("successful refresh resets once its tokens were taken",
             {failed(500), waited(), failed(1000), waited(), {Ev::AuthRejected, Next::CheckRefreshToken, kAuth, 0, true},
              {Ev::TokenHeld, Next::Refresh}, {Ev::RefreshOk, Next::RunSession, kRefreshed},
              {Ev::FailureUpgraded, Next::Wait, kFailed, 500, true}});
  run_script("a refresh followed by a connection that fails before the upgrade keeps the delay",
             {failed(500), waited(), failed(1000), waited(), {Ev::AuthRejected, Next::CheckRefreshToken, kAuth, 0, true},
              {Ev::TokenHeld, Next::Refresh}, {Ev::RefreshOk, Next::RunSession, kRefreshed}, failed(2000)});
}

TEST(SupervisorRefresh, BranchesOnRefreshOutcome) {
  run_script("no refresh token: sign out, then wait the current delay",
             {failed(500), waited(), {Ev::AuthRejected, Next::CheckRefreshToken, kAuth, 0, true},
              {Ev::NoToken, Next::Wait, kSkipped, 1000, false, true}, waited(),
              {Ev::AuthRejected, Next::CheckRefreshToken, kAuth, 0, true},
              {Ev::NoToken, Next::Wait, kSkipped, 2000, false, true}});
  run_script("refresh token refused: sign out, then wait",
             {{Ev::AuthRejected, Next::CheckRefreshToken, kAuth, 0, true},
              {Ev::TokenHeld, Next::Refresh},
              {Ev::RefreshRejected, Next::Wait, kTerminal, 500, false, true},
              waited(),
              failed(1000)});
  run_script("transient refresh failure keeps the credentials and backs off",
             {{Ev::AuthRejected, Next::CheckRefreshToken, kAuth, 0, true},
              {Ev::TokenHeld, Next::Refresh},
              {Ev::RefreshTransient, Next::Wait, kTransient, 500},
              waited(),
              {Ev::AuthRejected, Next::CheckRefreshToken, kAuth, 0, true},
              {Ev::TokenHeld, Next::Refresh},
              {Ev::RefreshTransient, Next::Wait, kTransient, 1000}});
}

TEST(SupervisorRefresh, AnAnswerThrownAwayIsNoSuccessAndReconnectsAtOnce) {
  // A sign-out or a sign-in came while the service answered: the next session presents whatever
  // the credentials now are, and the back-off is left as it was.
  run_script("refresh discarded",
             {failed(500), waited(), {Ev::AuthRejected, Next::CheckRefreshToken, kAuth, 0, true},
              {Ev::TokenHeld, Next::Refresh},
              {Ev::RefreshDiscarded, Next::RunSession, "relay.refresh_discarded, the credentials changed meanwhile"},
              failed(1000)});
}

// The relay refuses every token the account service hands out (clock skew, a key the relay has not
// seen yet, an account barred from the relay only): the first refresh reconnects at once, every
// later one backs off as a failure would, so the receiver never spins connect → 401 → refresh.
TEST(SupervisorRefresh, RefreshedTokensRefusedAgainBackOff) {
  auto rejected = [] { return Step{Ev::AuthRejected, Next::CheckRefreshToken, kAuth, 0, true}; };
  const Step held{Ev::TokenHeld, Next::Refresh};
  std::vector<Step> steps{rejected(), held, {Ev::RefreshOk, Next::RunSession, kRefreshed}};
  for (std::uint64_t ms : {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}) {
    steps.insert(steps.end(), {rejected(), held, {Ev::RefreshOk, Next::Wait, kRefreshed, ms}, waited()});
  }
  run_script("refreshed tokens refused again and again", steps);

  // Once a session got past the upgrade, the next refusal is refreshed and retried at once again.
  run_script("a session that got through, later refused",
             {rejected(), held, {Ev::RefreshOk, Next::RunSession, kRefreshed}, rejected(), held,
              {Ev::RefreshOk, Next::Wait, kRefreshed, 500}, waited(), {Ev::FailureUpgraded, Next::Wait, kFailed, 500, true},
              waited(), rejected(), held, {Ev::RefreshOk, Next::RunSession, kRefreshed}});
}

TEST(SupervisorRecords, CarryErrorAndBackoffWhereDescribed) {
  SupervisorMachine m;
  auto failed = m.on_session_end(Kind::Failure);
  EXPECT_EQ(failed.record, (SupervisorRecord{log::Level::Warn, kFailed, true, true}));
  m = {};
  EXPECT_EQ(m.on_session_end(Kind::Clean).record, (SupervisorRecord{log::Level::Info, kClean}));
  m.on_session_end(Kind::AuthRejected);
  EXPECT_EQ(m.on_refresh(RefreshResult::Rejected).record, (SupervisorRecord{log::Level::Warn, kTerminal, true}));
  EXPECT_EQ(m.on_refresh(RefreshResult::Transient).record, (SupervisorRecord{log::Level::Warn, kTransient, true}));
  EXPECT_EQ(m.on_refresh(RefreshResult::Succeeded).record, (SupervisorRecord{log::Level::Info, kRefreshed}));
  // A second success before any session got through waits, and says how long.
  EXPECT_EQ(m.on_refresh(RefreshResult::Succeeded).record, (SupervisorRecord{log::Level::Info, kRefreshed, false, true}));
}

}  // namespace
}  // namespace heron
