// Relays that misbehave the way real ones do: a close frame followed by a hang-up or by nothing at
// all, a relay that never answers the upgrade or the TLS handshake, an acknowledgement too long
// for one default-sized frame; and the requests that cut the supervisor's wait short (a sign-in, a
// wake from sleep) or end its connection at any moment.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <random>
#include <thread>

#include "account/window_commands.hpp"
#include "lib/tls.hpp"
#include "relay/relay_session.hpp"
#include "relay/relay_supervisor.hpp"
#include "relay_test_support.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/raw_relay.hpp"
#include "support/temp_home.hpp"
#include "support/tls_certs.hpp"

namespace heron {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using test::DevServer;
using test::LogCapture;
using test::RawRelay;
using test::StandInInjector;

// Limits short enough that no test waits long for them.
SessionLimits quick_limits() {
  SessionLimits l;
  l.connect = 600ms;
  l.close = 300ms;
  return l;
}

class RelayFaults : public ::testing::Test {
 protected:
  void TearDown() override { (void)tls::set_extra_root(""); }

  std::future<SessionOutcome> start(const std::string& url, StandInInjector& injector, SessionOptions opts = {}) {
    auto cfg = std::make_shared<const Config>(Config{url, "", "dev", "1.0.0", "desktop"});
    return asio::co_spawn(rt.executor(), run_session(cfg, tray, auth, injector.sender(), std::move(opts)),
                          asio::use_future);
  }
  static std::optional<SessionOutcome> outcome_within(std::future<SessionOutcome>& f, std::chrono::seconds limit) {
    if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return f.get();
  }
  void signed_in_at(const DevServer& server) {
    auto [access, refresh] = test::sign_in(server);
    auth->load([&](Credentials& c) { c.access_token = access; });
  }

  LogCapture logs;
  SharedTray tray = std::make_shared<TrayState>();
  Runtime rt;
  // After the runtime: the account store's strand must not outlive the runtime's io_context.
  SharedAccount auth = std::make_shared<AccountStore>();
};

TEST_F(RelayFaults, CloseFrameThenHangUpEndsCleanWithItsRecord) {
  test::TlsCerts certs;
  ASSERT_TRUE(tls::set_extra_root(certs.ca_pem()));
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    DevServer server(tls ? certs.devserver_args() : std::vector<std::string>{});
    signed_in_at(server);
    // The relay does not wait for our answer: depending on timing the teardown ends in EOF, a
    // reset or a truncated TLS stream. Each round must end the same way.
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(round);
      StandInInjector injector(rt.executor());
      injector.start();
      std::size_t before = logs.matching("relay.close_received").size();
      auto done = start(server.ws_url(), injector);
      ASSERT_TRUE(server.wait_for_state([&](const json::value& s) {
        auto d = test::last_desktop(s);
        return s.at("desktops").as_array().size() == static_cast<std::size_t>(round + 1) && d.at("connected").as_bool() &&
               !d.at("subscribe").is_null();
      }));
      ASSERT_EQ(server.post("/dev/close", {{"sessionId", "dev"}, {"hangUp", true}}).status, 200u);
      auto out = outcome_within(done, 10s);
      ASSERT_TRUE(out) << "the session did not end";
      EXPECT_EQ(*out, SessionOutcome::clean()) << out->error;
      EXPECT_EQ(logs.matching("relay.close_received").size() - before, 1u);
    }
  }
}

TEST_F(RelayFaults, CloseFrameThenSilenceEndsWithinTheClosingLimit) {
  RawRelay relay;
  StandInInjector injector(rt.executor());
  injector.start();
  auto done = start(relay.ws_url(), injector, test::session_options(nullptr, quick_limits()));
  ASSERT_TRUE(relay.accept());
  ASSERT_TRUE(relay.upgrade());
  ASSERT_EQ(relay.read_text_frame().opcode, 1) << "no subscribe message";
  // A close frame, and then the relay neither answers nor hangs up.
  relay.send_frame(8, std::string("\x03\xe8", 2));
  auto reply = relay.read_frame();
  EXPECT_EQ(reply.opcode, 8) << "the close frame is answered";
  auto out = outcome_within(done, 10s);
  ASSERT_TRUE(out) << "the closing teardown has no time limit";
  EXPECT_EQ(*out, SessionOutcome::clean()) << out->error;
  EXPECT_EQ(logs.matching("relay.close_received").size(), 1u);
  EXPECT_TRUE(relay.wait_client_gone(5s)) << "the connection is dropped once the closing limit is over";
}

TEST_F(RelayFaults, LongAcknowledgementLeavesAsOneFrame) {
  RawRelay relay;
  StandInInjector injector(rt.executor());
  injector.start();
  auto done = start(relay.ws_url(), injector);
  ASSERT_TRUE(relay.accept());
  ASSERT_TRUE(relay.upgrade());
  ASSERT_EQ(relay.read_text_frame().opcode, 1) << "no subscribe message";

  const std::string op_id(6000, 'x');
  relay.send_text(json::serialize(json::object{{"type", "op"}, {"opId", op_id}, {"op", {{"kind", "newLine"}}}}));
  auto frame = relay.read_frame();
  EXPECT_TRUE(frame.fin) << "the acknowledgement was split into fragments";
  EXPECT_EQ(frame.opcode, 1);
  auto ack = json::parse(frame.payload).as_object();
  EXPECT_EQ(ack.at("type"), "desktop.ack");
  EXPECT_EQ(ack.at("opId").as_string(), op_id);

  relay.hang_up();
  auto out = outcome_within(done, 10s);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, SessionOutcome::clean()) << out->error;
}

// An insert longer than one may be is acknowledged "failed" in its turn and never reaches the
// desktop (its text is not even queued); a message too long for any insert is refused from its
// frame header, unread, with the WebSocket's "message too big".
TEST_F(RelayFaults, OversizedInsertsAreRefusedAndOversizedMessagesUnread) {
  auth->load([](Credentials& c) { c.access_token = "at-held"; });  // signed in: operations are performed
  RawRelay relay;
  StandInInjector injector(rt.executor());
  injector.start();
  auto done = start(relay.ws_url(), injector);
  ASSERT_TRUE(relay.accept());
  ASSERT_TRUE(relay.upgrade());
  ASSERT_EQ(relay.read_text_frame().opcode, 1) << "no subscribe message";

  auto insert = [](const std::string& op_id, std::size_t bytes) {
    return json::serialize(json::object{
        {"type", "op"}, {"opId", op_id}, {"op", {{"kind", "insert"}, {"text", std::string(bytes, 'a')}}}});
  };
  struct Case {
    std::string op_id;
    std::size_t bytes;
    std::string status;
  };
  const Case cases[] = {{"at-limit", kMaxInsertBytes, "injected"},
                        {"over-limit", kMaxInsertBytes + 1, "failed"},
                        {"after", 5, "injected"}};
  for (const auto& c : cases) relay.send_text(insert(c.op_id, c.bytes));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op_id);
    auto frame = relay.read_text_frame();
    ASSERT_EQ(frame.opcode, 1) << "no acknowledgement";
    auto ack = json::parse(frame.payload).as_object();
    EXPECT_EQ(ack.at("opId").as_string(), c.op_id) << "acknowledgements keep the operations' order";
    EXPECT_EQ(ack.at("status").as_string(), c.status);
  }
  auto seen = injector.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].refusal, "insert: the text is 65537 bytes, more than the 65536 one insert may carry; nothing "
                             "was typed");
  EXPECT_EQ(seen[1].text_bytes, 0u) << "the refused text was queued";
  EXPECT_EQ(injector.performed(), 2);

  ASSERT_TRUE(seen[0].connection_ended);
  EXPECT_FALSE(seen[0].connection_ended->load()) << "the connection is still there";
  relay.hang_up();
  ASSERT_TRUE(outcome_within(done, 10s)) << "the session did not end";
  // An operation of that connection still in progress would now stop at its next step.
  EXPECT_TRUE(seen[0].connection_ended->load());

  // Twice the largest message taken, and the 20 MiB of a runaway phone (beyond Beast's own default
  // too): the client closes with 1009 as soon as it has the frame's header.
  for (std::size_t bytes : {2 * kMaxInsertBytes * 8, std::size_t{20} * 1024 * 1024}) {
    SCOPED_TRACE(bytes);
    auto again = start(relay.ws_url(), injector);
    ASSERT_TRUE(relay.accept());
    ASSERT_TRUE(relay.upgrade());
    ASSERT_EQ(relay.read_text_frame().opcode, 1) << "no subscribe message";
    relay.send_text(insert("huge", bytes));
    auto close = relay.read_frame();
    ASSERT_EQ(close.opcode, 8) << "no close frame";
    ASSERT_GE(close.payload.size(), 2u);
    EXPECT_EQ((static_cast<unsigned char>(close.payload[0]) << 8) | static_cast<unsigned char>(close.payload[1]), 1009);
    relay.hang_up();
    auto out = outcome_within(again, 10s);
    ASSERT_TRUE(out) << "the session did not end";
    EXPECT_NE(out->error.find("exceeded the locally configured limit"), std::string::npos) << out->error;
  }
  EXPECT_EQ(injector.seen().size(), 3u) << "an oversized message reached the injector";
}

TEST_F(RelayFaults, RelayThatNeverAnswersIsGivenUpAtTheConnectLimit) {
  DevServer server;
  signed_in_at(server);
  RawRelay silent;  // accepts the connection (the kernel does) and never says a word
  test::TlsCerts certs;
  ASSERT_TRUE(tls::set_extra_root(certs.ca_pem()));
  struct Case {
    const char* what;
    std::string url;
    bool hang_upgrade;
  };
  for (auto& c : {Case{"upgrade never answered", server.ws_url(), true},
                  Case{"TLS handshake never answered", "wss://127.0.0.1:" + std::to_string(silent.port()) + "/ws", false}}) {
    SCOPED_TRACE(c.what);
    if (c.hang_upgrade) server.post("/dev/fail", {{"endpoint", "ws"}, {"hang", true}, {"times", 1}});
    StandInInjector injector(rt.executor());
    auto done = start(c.url, injector, test::session_options(nullptr, quick_limits()));
    auto out = outcome_within(done, 10s);
    ASSERT_TRUE(out) << "a stalled connection attempt is waited on for ever";
    EXPECT_EQ(*out, SessionOutcome::failure("connect: timed out"));
  }
}

TEST_F(RelayFaults, EndingTheConnectionAtAnyMomentIsNeverAFailure) {
  DevServer server;
  signed_in_at(server);
  auto control = std::make_shared<RelayControl>();
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 3000);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    StandInInjector injector(rt.executor());
    injector.start();
    auto done = start(server.ws_url(), injector, test::session_options(control));
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    // Until the session has registered its connection there is nothing to end; keep asking.
    while (done.wait_for(1ms) != std::future_status::ready) control->end_connection();
    EXPECT_EQ(done.get(), SessionOutcome::clean());
  }
}

TEST_F(RelayFaults, SignInEndsOnlyATokenlessConnection) {
  struct Case {
    const char* what;
    std::optional<std::string> token;
    bool ended;
  };
  for (auto& c : {Case{"no token", std::nullopt, true}, Case{"empty token", "", true},
                  Case{"with a token", "at-held", false}}) {
    SCOPED_TRACE(c.what);
    auth->load([&](Credentials& cr) { cr.access_token = c.token; });
    RawRelay relay;  // accepts any token
    auto control = std::make_shared<RelayControl>();
    StandInInjector injector(rt.executor());
    injector.start();
    auto done = start(relay.ws_url(), injector, test::session_options(control));
    ASSERT_TRUE(relay.accept());
    ASSERT_TRUE(relay.upgrade());
    ASSERT_EQ(relay.read_text_frame().opcode, 1);
    control->connect_with_new_token();
    EXPECT_EQ(relay.wait_client_gone(1s), c.ended);
    if (!c.ended) relay.hang_up();
    auto out = outcome_within(done, 10s);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, SessionOutcome::clean()) << out->error;
  }
}

// Signed out, the receiver still connects (without a token); a relay that accepts that connection
// and sends operations gets each one acknowledged as failed, and none of them reaches the desktop.
TEST_F(RelayFaults, ATokenlessConnectionPerformsNoOperation) {
  for (auto token : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    SCOPED_TRACE(token ? "empty token" : "no token");
    auth->load([&](Credentials& c) { c.access_token = token; });
    RawRelay relay;  // accepts any token, and none
    StandInInjector injector(rt.executor());
    injector.start();
    auto done = start(relay.ws_url(), injector);
    ASSERT_TRUE(relay.accept());
    ASSERT_TRUE(relay.upgrade());
    ASSERT_EQ(relay.read_text_frame().opcode, 1) << "no subscribe message";
    relay.send_text(R"({"type":"op","opId":"o1","op":{"kind":"insert","text":"typed while signed out"}})");
    relay.send_text(R"({"type":"op","opId":"o2","op":{"kind":"clearField"}})");
    for (auto id : {"o1", "o2"}) {
      auto frame = relay.read_text_frame();
      ASSERT_EQ(frame.opcode, 1) << "no acknowledgement";
      auto ack = json::parse(frame.payload).as_object();
      EXPECT_EQ(ack.at("opId").as_string(), id);
      EXPECT_EQ(ack.at("status").as_string(), "failed");
    }
    EXPECT_EQ(injector.performed(), 0) << "an operation of a tokenless connection was performed";
    auto seen = injector.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].refusal, "stopped: nobody is signed in");
    EXPECT_EQ(seen[0].text_bytes, 0u) << "the text of a refused insert was queued";
    relay.hang_up();
    ASSERT_TRUE(outcome_within(done, 10s)) << "the session did not end";
  }
}

// The supervisor against stalled relays, and with its wait cut short.
class SupervisorFaults : public RelayFaults {
 protected:
  // Records every wait; returns at once for the first `free` ones and holds the later ones until
  // the control cuts them short.
  struct Waits {
    std::mutex mutex;
    std::vector<std::uint64_t> seen;
    std::size_t free = 0;
  };

  void start_supervisor(std::size_t free_waits, SessionLimits limits = {}) {
    waits->free = free_waits;
    injector.start();
    SupervisorOptions opts;
    opts.sleep = [w = waits](std::chrono::milliseconds ms) -> asio::awaitable<void> {
      bool hold;
      {
        std::lock_guard lock(w->mutex);
        w->seen.push_back(static_cast<std::uint64_t>(ms.count()));
        hold = w->seen.size() > w->free;
      }
      if (!hold) co_return;
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
      (void)co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    opts.session = test::session_options(control, limits);
    asio::co_spawn(rt.executor(),
                   relay_supervisor(app, test::relay_config(server), tray, auth, injector.sender(), std::move(opts)),
                   asio::detached);
  }
  std::vector<std::uint64_t> seen_waits() {
    std::lock_guard lock(waits->mutex);
    return waits->seen;
  }
  bool wait_for_waits(std::size_t n) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      if (seen_waits().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  test::TempHome home;
  DevServer server;
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();
  std::shared_ptr<RelayControl> control = std::make_shared<RelayControl>();
  std::shared_ptr<Waits> waits = std::make_shared<Waits>();
  StandInInjector injector{rt.executor()};
};

TEST_F(SupervisorFaults, StalledUpgradeIsAFailureFollowedByTheBackoff) {
  signed_in_at(server);
  server.post("/dev/fail", {{"endpoint", "ws"}, {"hang", true}, {"times", 1}});
  start_supervisor(1, quick_limits());
  ASSERT_TRUE(server.wait_for_desktops("dev", 1)) << "no second attempt after the stalled one";
  auto failed = logs.matching("relay.connect_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find(R"(error="connect: timed out" backoff_ms=500)"), std::string::npos) << failed[0];
  EXPECT_EQ(seen_waits(), (std::vector<std::uint64_t>{500}));
}

TEST_F(SupervisorFaults, SignInConnectsAtOnceWhateverTheBackoff) {
  // Signed out, the relay refuses every tokenless attempt and the waits grow.
  start_supervisor(4);
  ASSERT_TRUE(wait_for_waits(5));
  EXPECT_EQ(seen_waits(), (std::vector<std::uint64_t>{500, 1000, 2000, 4000, 8000}));

  auto signed_in = asio::co_spawn(rt.executor(),
                                  do_login(app, AppCtx{test::relay_config(server), auth, tray}, "demo@heron.example", "heron-demo"),
                                  asio::use_future);
  ASSERT_EQ(signed_in.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(signed_in.get());
  auto asked = std::chrono::steady_clock::now();
  control->connect_with_new_token();
  ASSERT_TRUE(server.wait_for_desktops("dev", 1, 1s)) << "the token-carrying upgrade waits for the back-off";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(seen_waits().size(), 5u);
}

TEST_F(SupervisorFaults, ReconnectNowEndsTheConnectionAndSkipsTheWait) {
  signed_in_at(server);
  start_supervisor(0);
  ASSERT_TRUE(server.wait_for_desktops("dev", 1));
  ASSERT_TRUE(logs.wait_for("relay.connected"));
  control->reconnect_now();
  ASSERT_TRUE(server.wait_for_desktops("dev", 2, 5s)) << "the supervisor did not connect afresh";
  EXPECT_TRUE(logs.wait_for("relay.connected", 2));
  EXPECT_EQ(seen_waits(), (std::vector<std::uint64_t>{500})) << "the clean end's wait is cut short";
  EXPECT_FALSE(test::last_desktop(server.state()).is_null());
}

}  // namespace
}  // namespace heron
