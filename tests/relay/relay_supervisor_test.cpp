// The supervisor's coroutine layer against the development server: back-off as logged, the
// refresh paths, sign-out, and ending the live connection. Waits go through a recording sleep
// that returns at once, so no test waits for the back-off itself.
#include "relay/relay_supervisor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <condition_variable>
#include <thread>

#include "account/window_commands.hpp"
#include "auth/credential_file.hpp"
#include "relay_test_support.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace heron {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using test::DevServer;
using test::StandInInjector;

// Records every wait; returns at once for the first `free_waits`, then holds the supervisor for
// good, so that a test sees a fixed number of attempts.
class RecordingSleep {
 public:
  // The state sits behind a shared_ptr so that the lambda handed out by fn() keeps it alive inside
  // the supervisor's coroutine, whatever the lifetime of this object.
  explicit RecordingSleep(std::size_t free_waits) : s_(std::make_shared<State>()) { s_->free_waits = free_waits; }

  SupervisorOptions::Sleep fn() const {
    // Each call first appends its delay and then compares the new count with free_waits. With
    // free_waits 2, the first and second calls return at once and the third holds.
    return [s = s_](std::chrono::milliseconds ms) -> asio::awaitable<void> {
      bool hold;
      {
        std::lock_guard lock(s->mutex);
        s->waits.push_back(static_cast<std::uint64_t>(ms.count()));
        // Worked case: with free_waits 9, waits 1 to 9 return and the tenth holds, so the back-off
        // test sees exactly ten waits.
        hold = s->waits.size() > s->free_waits;
        // The notify happens inside the locked block, after the push, so a wait_for predicate that
        // wakes sees the new entry.
        s->cv.notify_all();
      }
      if (hold) {
        // A timer set to the largest time point never fires by itself, so the supervisor stays
        // parked here. With as_tuple, a cancelled wait hands back an error code instead of
        // throwing.
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
        (void)co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    };
  }
  // Returns a copy taken under the lock, so the test compares a snapshot while the supervisor may
  // still push.
  std::vector<std::uint64_t> waits() const {
    std::lock_guard lock(s_->mutex);
    return s_->waits;
  }
  // Blocks the test thread for up to 20 seconds until at least n waits were recorded. False means
  // the supervisor never reached that many.
  bool wait_for(std::size_t n) const {
    std::unique_lock lock(s_->mutex);
    return s_->cv.wait_for(lock, 20s, [&] { return s_->waits.size() >= n; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::uint64_t> waits;
    std::size_t free_waits = 0;
  };
  std::shared_ptr<State> s_;
};

class RelaySupervisor : public ::testing::Test {
 protected:
  // After each test, every captured log line is searched for the first access token and for the
  // access token now stored, and the test fails if either appears. Empty tokens are skipped
  // because find with an empty string matches every line.
  void TearDown() override {
    auto creds = auth->read();
    for (auto& line : logs.lines()) {
      for (auto& t : {first_access, creds.access_token.value_or("\x01")}) {
        if (!t.empty()) {
          EXPECT_EQ(line.find(t), std::string::npos) << line;
        }
      }
    }
  }

  // Signs in over HTTP, keeps the access token for the TearDown check, and loads email and both
  // tokens into the account store.
  void sign_in() {
    auto [access, refresh] = test::sign_in(server);
    first_access = access;
    auth->load([&](Credentials& c) {
      c.email = "demo@heron.example";
      c.access_token = access;
      c.refresh_token = refresh;
    });
  }

  void start(const RecordingSleep& sleep, SharedConfig config = nullptr) {
    injector.start();
    SupervisorOptions opts{.sleep = sleep.fn(), .session = test::session_options(control), .refresh_limits = {}};
    asio::co_spawn(rt.executor(),
                   relay_supervisor(app, config ? config : test::relay_config(server), tray, auth,
                                    injector.sender(), std::move(opts)),
                   asio::detached);
  }

  // Messages of the supervisor's and session's records, in order, for those that match `names`.
  std::vector<std::string> records(std::initializer_list<std::string_view> names) {
    // Every line is tested against every name, so a line holding two names adds both, in the order
    // of names rather than of the text.
    std::vector<std::string> out;
    for (auto& line : logs.lines()) {
      for (auto n : names) {
        if (line.find(n) != std::string::npos) out.push_back(std::string(n));
      }
    }
    return out;
  }
  // Counts the /auth/refresh entries in the development server's request log. Each comparison adds
  // 0 or 1.
  std::size_t refresh_requests() {
    std::size_t n = 0;
    auto state = server.state();
    for (auto& r : state.at("requests").as_array()) n += r.at("path") == "/auth/refresh";
    return n;
  }

  test::TempHome home;
  test::LogCapture logs;
  DevServer server;
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();
  SharedTray tray = std::make_shared<TrayState>();
  std::string first_access;
  Runtime rt;
  // After the runtime: the account store's strand must not outlive the runtime's io_context.
  SharedAccount auth = std::make_shared<AccountStore>();
  // After the runtime: the control's wake channel belongs to the runtime's io_context and must go
  // before it.
  std::shared_ptr<RelayControl> control = std::make_shared<RelayControl>();
  // Declared last, so it is destroyed first, before the runtime whose executor it was built on.
  StandInInjector injector{rt.executor()};
};

// The relay URL points at port 1 on the loopback address, where each connect is expected to fail.
// Nine free waits let ten failures be logged, with delays doubling from 500 ms and capped at 30000
// ms.
TEST_F(RelaySupervisor, BacksOffFromHalfASecondToThirtySeconds) {
  RecordingSleep sleep(9);
  start(sleep, std::make_shared<const Config>(Config{"ws://127.0.0.1:1/ws", server.http_url(), "dev", "", ""}));
  ASSERT_TRUE(sleep.wait_for(10));
  std::vector<std::uint64_t> expected{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000};
  EXPECT_EQ(sleep.waits(), expected);
  auto failed = logs.matching("relay.connect_failed");
  ASSERT_EQ(failed.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NE(failed[i].find("backoff_ms=" + std::to_string(expected[i])), std::string::npos) << failed[i];
    EXPECT_NE(failed[i].find("error=\"connect: "), std::string::npos) << failed[i];
  }
  // Ten failed attempts in a row leave the tray showing Reconnecting.
  EXPECT_EQ(tray->last_state(), RelayState::Reconnecting);
}

TEST_F(RelaySupervisor, CleanEndWaitsHalfASecondAndDoublesAfter) {
  sign_in();
  RecordingSleep sleep(2);
  start(sleep);
  ASSERT_TRUE(server.wait_for_desktops("dev", 1));
  ASSERT_TRUE(logs.wait_for("relay.connected"));
  // The upgrade failure is armed before the server closes the session, so the first reconnection
  // after the clean end meets HTTP 500.
  server.fail("ws", 500);
  server.post("/dev/close", {{"sessionId", "dev"}});
  ASSERT_TRUE(sleep.wait_for(2));
  // A clean end waits 500 ms. The rejected upgrade that follows counts as a failure, so the next
  // wait doubles to 1000 ms.
  EXPECT_EQ(sleep.waits(), (std::vector<std::uint64_t>{500, 1000}));
  EXPECT_EQ(records({"relay.disconnected_clean", "relay.connect_failed"}),
            (std::vector<std::string>{"relay.disconnected_clean", "relay.connect_failed"}));
  EXPECT_NE(logs.matching("relay.connect_failed").at(0).find(R"(error="ws upgrade rejected with HTTP 500" backoff_ms=1000)"),
            std::string::npos)
      << logs.matching("relay.connect_failed").at(0);
  // After the second wait it connects again.
  ASSERT_TRUE(server.wait_for_desktops("dev", 2));
}

// Zero free waits means any wait would hold the supervisor for good. The connection can only
// arrive if the refresh path reconnects without sleeping at all.
TEST_F(RelaySupervisor, RefreshSuccessReconnectsAtOnceWithNewToken) {
  sign_in();
  server.post("/dev/expire", json::object{});
  RecordingSleep sleep(0);
  start(sleep);
  ASSERT_TRUE(server.wait_for_desktops("dev", 1));
  ASSERT_TRUE(logs.wait_for("relay.connected"));
  EXPECT_TRUE(sleep.waits().empty()) << "no wait after a successful refresh";
  EXPECT_EQ(records({"relay.upgrade_rejected", "relay.auth_rejected, attempting refresh", "relay.refresh_succeeded, reconnecting",
                     "relay.connected"}),
            (std::vector<std::string>{"relay.upgrade_rejected", "relay.auth_rejected, attempting refresh",
                                      "relay.refresh_succeeded, reconnecting", "relay.connected"}));
  auto creds = auth->read();
  // The refresh replaced the access token but kept the account's email.
  EXPECT_NE(creds.access_token, first_access);
  EXPECT_EQ(creds.email, "demo@heron.example");
  EXPECT_EQ(refresh_requests(), 1u);
  // A successful refresh sends no event to the app, because the sign-in state did not change.
  EXPECT_TRUE(app->events().empty());
}

// The refresh endpoint answers 401, which is terminal: both tokens are cleared, one auth:changed
// false event is sent, the window is shown, and the supervisor then waits 500 ms.
TEST_F(RelaySupervisor, RefreshRefusedSignsOut) {
  sign_in();
  server.post("/dev/expire", json::object{});
  server.fail("refresh", 401, "refresh token revoked");
  RecordingSleep sleep(0);
  start(sleep);
  // No free waits, so the first wait holds and exactly one delay is recorded.
  ASSERT_TRUE(sleep.wait_for(1));
  EXPECT_EQ(sleep.waits(), (std::vector<std::uint64_t>{500}));
  auto terminal = logs.matching("relay.refresh_terminal, clearing auth");
  ASSERT_EQ(terminal.size(), 1u);
  EXPECT_NE(terminal[0].find(R"(error="refresh token rejected (HTTP 401): refresh token revoked")"), std::string::npos)
      << terminal[0];
  auto creds = auth->read();
  EXPECT_FALSE(creds.access_token);
  EXPECT_FALSE(creds.refresh_token);
  EXPECT_EQ(app->events(), (std::vector<test::FakeApp::Event>{{"auth:changed", "false"}}));
  EXPECT_EQ(app->window_calls(), (std::vector<std::string>{"show_and_focus"}));
}

// The refresh endpoint answers 500. One free wait lets a second attempt happen, and that attempt's
// wait then holds, so exactly two refresh requests and two transient records occur. The tokens
// stay as they were.
TEST_F(RelaySupervisor, TransientRefreshFailureKeepsTokensAndRetries) {
  sign_in();
  server.post("/dev/expire", json::object{});
  server.fail("refresh", 500, "down", 2);
  RecordingSleep sleep(1);
  start(sleep);
  ASSERT_TRUE(sleep.wait_for(2));
  EXPECT_EQ(sleep.waits(), (std::vector<std::uint64_t>{500, 1000}));
  auto transient = logs.matching("relay.refresh_transient, will retry");
  ASSERT_EQ(transient.size(), 2u);
  EXPECT_NE(transient[0].find(R"(error="server: )"), std::string::npos) << transient[0];
  EXPECT_EQ(auth->read().access_token, first_access);
  EXPECT_EQ(refresh_requests(), 2u);
  EXPECT_TRUE(app->events().empty());
}

// Only an access token is loaded. Each rejection signs out without an HTTP request and then waits
// the failure back-off of 500 ms, then 1000 ms.
TEST_F(RelaySupervisor, NoRefreshTokenSignsOutWithoutHttpRequest) {
  auth->load([](Credentials& c) { c.access_token = "at-not-known"; });
  RecordingSleep sleep(1);
  start(sleep);
  ASSERT_TRUE(sleep.wait_for(2));
  EXPECT_EQ(records({"relay.auth_rejected, attempting refresh", "relay.refresh_skipped no_refresh_token"}),
            (std::vector<std::string>{"relay.auth_rejected, attempting refresh", "relay.refresh_skipped no_refresh_token",
                                      "relay.auth_rejected, attempting refresh", "relay.refresh_skipped no_refresh_token"}));
  EXPECT_EQ(refresh_requests(), 0u);
  EXPECT_FALSE(auth->read().access_token);
  // Only the first clear signed someone out; the second changes nothing a person sees.
  EXPECT_EQ(app->events().size(), 1u);
  EXPECT_EQ(sleep.waits(), (std::vector<std::uint64_t>{500, 1000}));
}

// end_connection ends the live session cleanly. The supervisor waits 500 ms (the one free wait)
// and then connects a second desktop.
TEST_F(RelaySupervisor, EndConnectionEndsCleanAndReconnects) {
  sign_in();
  RecordingSleep sleep(1);
  start(sleep);
  ASSERT_TRUE(server.wait_for_desktops("dev", 1));
  ASSERT_TRUE(logs.wait_for("relay.connected"));
  control->end_connection();
  ASSERT_TRUE(sleep.wait_for(1));
  EXPECT_EQ(sleep.waits(), (std::vector<std::uint64_t>{500}));
  EXPECT_TRUE(logs.wait_for("relay.disconnected_clean"));
  ASSERT_TRUE(server.wait_for_desktops("dev", 2)) << "the supervisor goes on after the connection was ended";
}

// The user signs out while a refresh is on its way: its answer must not sign them in again.
TEST_F(RelaySupervisor, SignOutDuringARefreshLeavesNoTokenForTheNextUpgrade) {
  sign_in();
  // Stores the credentials on disk as well, so the test can check that the sign-out removed the
  // file.
  ASSERT_TRUE(save_stored_auth({first_access, *auth->read().refresh_token, "demo@heron.example"}));
  server.post("/dev/expire", json::object{});
  // The delayed refresh answer leaves time for the sign-out below to land while the refresh is
  // still in flight.
  server.post("/dev/delay", {{"endpoint", "refresh"}, {"ms", 2000}});
  RecordingSleep sleep(0);
  start(sleep);
  // The sign-out happens only once the server has received the refresh request.
  ASSERT_TRUE(server.wait_for_state([&](const json::value&) { return refresh_requests() == 1; }));
  clear_auth(*app, AppCtx{test::relay_config(server), auth, tray});

  // The refresh's answer is dropped; the supervisor goes on, finds nobody signed in and waits.
  ASSERT_TRUE(sleep.wait_for(1));
  auto creds = auth->read();
  EXPECT_FALSE(creds.access_token || creds.refresh_token);
  EXPECT_FALSE(std::filesystem::exists(home.auth_json()));
  auto connecting = logs.matching("relay.connecting");
  // At least the first attempt and the one after the dropped answer were logged. The last attempt
  // must carry no token in its URL.
  ASSERT_GE(connecting.size(), 2u);
  EXPECT_NE(connecting.back().find("has_token=false"), std::string::npos) << connecting.back();
  EXPECT_EQ(connecting.back().find("&token="), std::string::npos) << connecting.back();
  EXPECT_TRUE(server.state().at("desktops").as_array().empty()) << "no connection was let in";
  EXPECT_EQ(app->events(), (std::vector<test::FakeApp::Event>{{"auth:changed", "false"}}));
  // The answer that was thrown away is no successful refresh.
  EXPECT_TRUE(logs.matching("relay.refresh_succeeded").empty()) << logs.matching("relay.refresh_succeeded").at(0);
  EXPECT_EQ(logs.matching("relay.refresh_discarded").size(), 1u);
}

}  // namespace
}  // namespace heron
