// The relay session over real sockets against the development server.
#include "relay/relay_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <set>
#include <thread>

#include "lib/tls.hpp"
#include "relay/relay_url.hpp"
#include "relay_test_support.hpp"
#include "seal/phone_side.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"
#include "support/tls_certs.hpp"

namespace heron {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using test::DevServer;
using test::LogCapture;
using test::StandInInjector;

// Each test gets its own development server, signed-in account and runtime. Members are destroyed
// in reverse order of declaration, so the placement of rt and auth below decides which outlives
// which.
class RelaySession : public ::testing::Test {
 protected:
  // The config points at this test's server, and the store holds only the fresh access token.
  // Tests that change cfg or reload auth do so after this runs.
  void SetUp() override {
    cfg = test::relay_config(server);
    std::tie(access_token, refresh_token) = test::sign_in(server);
    auth->load([&](Credentials& c) { c.access_token = access_token; });
  }

  // TearDown runs even when the test body failed, so every captured record is always checked for
  // the raw token.
  void TearDown() override {
    // The access token travels only in the connection URL, never into the log.
    for (auto& line : logs.lines()) EXPECT_EQ(line.find(access_token), std::string::npos) << line;
  }

  // Runs the session on the runtime's threads and returns a future for its outcome. The test
  // thread stays free to drive the server and poll its state.
  std::future<SessionOutcome> start(StandInInjector& injector, SessionOptions opts = {}) {
    return asio::co_spawn(rt.executor(), run_session(cfg, tray, auth, injector.sender(), std::move(opts)),
                          asio::use_future);
  }

  // Waits until the session's desktop is connected and subscribed.
  void wait_connected(std::size_t count = 1) {
    // Counts every desktop that sent a subscribe over all connections so far, so count = 2 waits
    // for a second connection. The newest desktop must also be connected, so an earlier, closed
    // one cannot satisfy the wait.
    ASSERT_TRUE(server.wait_for_state([&](const json::value& s) {
      std::size_t n = 0;
      for (auto& d : s.at("desktops").as_array()) n += !d.at("subscribe").is_null();
      auto last = test::last_desktop(s);
      return n >= count && last.is_object() && last.at("connected").as_bool();
    })) << "the session never subscribed";
  }

  // Builds an unsealed operation frame; the default operation is a new line.
  json::value op_frame(std::string_view op_id, json::value op = {{"kind", "newLine"}}) {
    return {{"type", "op"}, {"opId", op_id}, {"op", std::move(op)}};
  }
  // Only checks that the server accepted the frame. Unlike /dev/op, it returns no acknowledgement,
  // so callers wait for acks themselves.
  void send_frame(std::string_view text) {
    ASSERT_EQ(server.post("/dev/send", {{"sessionId", "dev"}, {"frame", text}}).status, 200u);
  }
  // Only the newest desktop's acknowledgements are returned; earlier connections are not included.
  json::array acks() { return test::last_desktop(server.state()).at("acks").as_array(); }

  // Polls until the tray shows `s`; the session logs a message before it sets the tray.
  bool tray_shows(RelayState s) {
    // Checks every 5 ms for up to 10 s. It returns false instead of asserting, so the caller's
    // EXPECT reports the state that was actually shown.
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      if (tray->last_state() == s) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Throws instead of blocking forever when the session does not end within 20 s; the exception
  // fails the running test.
  static SessionOutcome outcome_of(std::future<SessionOutcome>& f) {
    if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("session did not end");
    return f.get();
  }

  LogCapture logs;
  DevServer server;
  SharedConfig cfg;
  SharedTray tray = std::make_shared<TrayState>();
  std::string access_token, refresh_token;
  Runtime rt;  // last: its threads stop before anything they use goes away
  // After the runtime: the account store's strand must not outlive the runtime's io_context.
  SharedAccount auth = std::make_shared<AccountStore>();
};

TEST_F(RelaySession, SubscribesWithPlainUpgradeAndRedactedLog) {
  StandInInjector injector(rt.executor());
  injector.start();
  auto done = start(injector);
  wait_connected();

  auto desktop = test::last_desktop(server.state());
  // With no hostname the field must be JSON null. Otherwise it is serialized through json::string,
  // so its quoting and escaping match the session's output.
  std::optional<std::string> host = read_hostname();
  std::string expected = std::string(R"({"type":"desktop.subscribe","sessionId":"dev","hostname":)") +
                         (host ? json::serialize(json::string(*host)) : "null") + R"(,"os":")" +
                         std::string(platform_os()) + R"("})";
  EXPECT_EQ(desktop.at("frames").as_array().at(0).as_string(), expected);

  std::multiset<std::string> names;
  // A multiset keeps duplicates, so a repeated header or any extra one, such as a token header,
  // breaks the equality. Only names are compared, not values.
  for (auto& h : desktop.at("upgradeHeaders").as_array()) names.insert(std::string(h.as_array().at(0).as_string()));
  EXPECT_EQ(names, (std::multiset<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                               "Sec-WebSocket-Version"}));

  auto connecting = logs.matching("relay.connecting");
  ASSERT_EQ(connecting.size(), 1u);
  // The logged URL carries the percent-encoded placeholder in place of the token. has_token still
  // records that a token was sent.
  EXPECT_NE(connecting[0].find("token=%3Credacted%3E\""), std::string::npos) << connecting[0];
  EXPECT_NE(connecting[0].find("has_token=true"), std::string::npos) << connecting[0];
  EXPECT_TRUE(logs.wait_for("relay.connected"));
  EXPECT_TRUE(tray_shows(RelayState::Paired));

  // A close frame from the server ends the session as clean, not as a failure.
  server.post("/dev/close", {{"sessionId", "dev"}});
  EXPECT_EQ(outcome_of(done), SessionOutcome::clean());
}

// The 60 ms given to the injector is the delay each injection takes. The latency bounds below are
// built on it.
TEST_F(RelaySession, AcknowledgesEachOpWithLatencyFromReceipt) {
  StandInInjector injector(rt.executor(), 60ms);
  injector.start();
  auto done = start(injector);
  wait_connected();

  // /dev/op answers with the acknowledgement itself, so the ack can be read from the response
  // body.
  auto res = server.post("/dev/op", {{"sessionId", "dev"}, {"opId", "a1"}, {"op", {{"kind", "insert"}, {"text", "my secret phrase"}}}});
  ASSERT_EQ(res.status, 200u) << res.body;
  auto ack = res.json().as_object();
  EXPECT_EQ(ack.at("type"), "desktop.ack");
  EXPECT_EQ(ack.at("opId"), "a1");
  EXPECT_EQ(ack.at("status"), "injected");
  EXPECT_GE(ack.at("latencyMs").to_number<std::uint64_t>(), 60u) << "latency must include the injection";
  auto received = logs.matching("op.received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_NE(received[0].find(R"(op_id="a1")"), std::string::npos) << received[0];
  // Only the length of the text is logged: "my secret phrase" is 16 bytes.
  EXPECT_NE(received[0].find(R"(Insert { text: <16 bytes> })"), std::string::npos) << received[0];
  // A search for one word of the dictated text would find any record that leaked it.
  EXPECT_TRUE(logs.matching("secret").empty()) << "no record carries the dictated text";

  // Three at once while the injector is slow: each is queued and acknowledged on its own, and each
  // latency includes its wait in the queue.
  for (auto id : {"b1", "b2", "b3"}) send_frame(json::serialize(op_frame(id)));
  // Four acks: a1 plus b1, b2 and b3.
  ASSERT_TRUE(server.wait_for_state([](const json::value& s) { return test::last_desktop(s).at("acks").as_array().size() == 4; }));
  auto all = acks();
  // b3 waits in the queue behind b1 and b2. Its latency therefore includes at least their two 60
  // ms injections, which is 120 ms, before its own injection.
  EXPECT_GE(all.at(3).at("latencyMs").to_number<std::uint64_t>(), 120u) << json::serialize(all);

  // Dropping the stream without a close frame also counts as a clean end.
  server.post("/dev/drop", {{"sessionId", "dev"}});
  EXPECT_EQ(outcome_of(done), SessionOutcome::clean());
}

TEST_F(RelaySession, PingAnsweredWithSamePayloadBetweenAcknowledgements) {
  StandInInjector injector(rt.executor());
  injector.start();
  auto done = start(injector);
  wait_connected();

  // The pong must carry exactly the payload of the ping.
  ASSERT_EQ(server.post("/dev/ping", {{"sessionId", "dev"}, {"payload", "heron-ping"}}).status, 200u);
  ASSERT_TRUE(server.wait_for_state([](const json::value& s) {
    auto d = test::last_desktop(s);
    auto& p = d.at("pongs").as_array();
    return p.size() == 1 && p.at(0) == "heron-ping";
  })) << json::serialize(test::last_desktop(server.state()));

  // Pings interleaved with a stream of operations: Beast's pongs and our acknowledgements share
  // the stream; a frame written into another would break the connection.
  constexpr int kOps = 150;
  // Pings go out at i = 0, 10, …, 140, which is 15 pings. With the first one that makes 16 pongs.
  for (int i = 0; i < kOps; ++i) {
    send_frame(json::serialize(op_frame("s" + std::to_string(i))));
    if (i % 10 == 0) server.post("/dev/ping", {{"sessionId", "dev"}, {"payload", "p" + std::to_string(i)}});
  }
  ASSERT_TRUE(server.wait_for_state([&](const json::value& s) {
    auto d = test::last_desktop(s);
    // 1 + kOps / 10 equals the ping count only while kOps is a multiple of 10. With 155, pings at
    // 0 to 150 would make 16, not 15.
    return d.at("acks").as_array().size() == kOps && d.at("pongs").as_array().size() == 1 + kOps / 10;
  })) << json::serialize(test::last_desktop(server.state()));
  // Still connected means no interleaved write corrupted a frame.
  EXPECT_TRUE(test::last_desktop(server.state()).at("connected").as_bool());

  server.post("/dev/close", {{"sessionId", "dev"}});
  EXPECT_EQ(outcome_of(done), SessionOutcome::clean());
}

// Both endings are clean. Only the close frame produces a close_received record.
TEST_F(RelaySession, EndsCleanOnCloseFrameOrEndOfStream) {
  struct Case {
    const char* endpoint;
    bool close_logged;
  };
  for (auto c : {Case{"/dev/close", true}, Case{"/dev/drop", false}}) {
    SCOPED_TRACE(c.endpoint);
    StandInInjector injector(rt.executor());
    injector.start();
    // Records add up across iterations in the same fixture, so the count is taken as a difference.
    std::size_t before = logs.matching("relay.close_received").size();
    auto done = start(injector);
    wait_connected();
    server.post(c.endpoint, {{"sessionId", "dev"}});
    EXPECT_EQ(outcome_of(done), SessionOutcome::clean());
    EXPECT_EQ(logs.matching("relay.close_received").size() - before, c.close_logged ? 1u : 0u);
    // Waits for the server to mark this desktop disconnected. Otherwise the next iteration's
    // wait_connected could accept this old, still-connected desktop as the new one.
    ASSERT_TRUE(server.wait_for_state([](const json::value& s) { return !test::last_desktop(s).at("connected").as_bool(); }));
  }
}

TEST_F(RelaySession, FullQueueStopsReadingUntilTheInjectorTakesOne) {
  // hold keeps the first request inside the injector until release(), so the queue fills behind
  // it.
  StandInInjector injector(rt.executor(), 0ms, /*hold=*/true);
  injector.start();
  auto done = start(injector);
  wait_connected();

  constexpr int kOps = 70;
  // 70 operations exceed the 66 the session can take in while the injector holds: one held, 64
  // queued and one waiting to be queued. The rest, and the ping, stay unread.
  for (int i = 0; i < kOps; ++i) send_frame(json::serialize(op_frame("q" + std::to_string(i))));
  ASSERT_EQ(server.post("/dev/ping", {{"sessionId", "dev"}, {"payload", "after-ops"}}).status, 200u);
  // One request in the held injector, 64 in the queue, and the session waiting to put the next:
  // it reads nothing more meanwhile, so the ping behind the operations is not answered yet.
  ASSERT_TRUE(logs.wait_for("op.received", 1 + kInjectQueueCapacity + 1));
  // No pong shows that reading really stopped, since pings are answered only while frames are
  // being read.
  EXPECT_TRUE(test::last_desktop(server.state()).at("pongs").as_array().empty());

  injector.release();
  ASSERT_TRUE(server.wait_for_state([](const json::value& s) {
    auto d = test::last_desktop(s);
    return d.at("acks").as_array().size() == kOps && d.at("pongs").as_array().size() == 1;
  })) << json::serialize(test::last_desktop(server.state()));
  // After release, every operation is received exactly once.
  EXPECT_EQ(logs.matching("op.received").size(), static_cast<std::size_t>(kOps));

  server.post("/dev/close", {{"sessionId", "dev"}});
  EXPECT_EQ(outcome_of(done), SessionOutcome::clean());
}

TEST_F(RelaySession, UnparsableFramesAreDroppedWithoutAcknowledgement) {
  StandInInjector injector(rt.executor());
  injector.start();
  auto done = start(injector);
  wait_connected();

  // The four frames are an unknown kind, a numeric opId, a missing op and text that is not JSON.
  for (auto frame : {R"({"type":"op","opId":"bad1","op":{"kind":"jump"}})", R"({"type":"op","opId":7,"op":{"kind":"newLine"}})",
                     R"({"type":"op","opId":"bad2"})", "not json"}) {
    send_frame(frame);
  }
  // Frames are handled in order: once this one is acknowledged the bad ones have been read.
  ASSERT_EQ(server.post("/dev/op", {{"sessionId", "dev"}, {"opId", "good"}, {"op", {{"kind", "clearField"}}}}).status, 200u);
  // One failure record per bad frame.
  EXPECT_EQ(logs.matching("relay.handle_text_failed").size(), 4u);
  auto all = acks();
  ASSERT_EQ(all.size(), 1u) << json::serialize(all);
  EXPECT_EQ(all.at(0).at("opId"), "good");
  // The injector performed only the good operation.
  EXPECT_EQ(injector.performed(), 1);

  server.post("/dev/close", {{"sessionId", "dev"}});
  EXPECT_EQ(outcome_of(done), SessionOutcome::clean());
}

TEST_F(RelaySession, RelayMessagesDriveTrayAndLog) {
  StandInInjector injector(rt.executor());
  injector.start();
  auto done = start(injector);
  wait_connected();

  struct Case {
    const char* frame;
    const char* record;
    RelayState tray;
  };
  // The cases run in order on one connection, so each starts from the tray state left by the
  // previous one. A server error leaves the tray at Paired.
  for (auto c : {Case{R"({"type":"session.end"})", "session.end", RelayState::Idle},
                 Case{R"({"type":"state","state":"unpaired"})", R"(state.update state="unpaired")", RelayState::Unpaired},
                 Case{R"({"sessionId":"dev","type":"session.start","mobileHostname":"phone"})",
                      R"(session.start session_id="dev" mobile_hostname="phone")", RelayState::Paired},
                 Case{R"({"type":"error","message":"slow down"})", R"(relay.server_error message="slow down")",
                      RelayState::Paired}}) {
    SCOPED_TRACE(c.frame);
    send_frame(c.frame);
    EXPECT_TRUE(logs.wait_for(c.record)) << "no record " << c.record;
    // The cast lets the state print as a number in the failure message.
    EXPECT_TRUE(tray_shows(c.tray)) << "tray shows " << static_cast<int>(tray->last_state());
  }
  server.post("/dev/close", {{"sessionId", "dev"}});
  EXPECT_EQ(outcome_of(done), SessionOutcome::clean());
}

TEST_F(RelaySession, InjectorGoneKeepsConnectionWithoutAcknowledgement) {
  StandInInjector injector(rt.executor());
  // The injector is closed before the session starts, so every request the session sends finds no
  // receiver.
  injector.close();
  auto done = start(injector);
  wait_connected();

  send_frame(json::serialize(op_frame("lost")));
  ASSERT_TRUE(logs.wait_for("relay.injector_closed"));
  // The closed injector is logged at ERROR level.
  EXPECT_NE(logs.matching("relay.injector_closed").at(0).find("ERROR"), std::string::npos);
  // Still connected and reading: a state message is handled and a ping answered.
  send_frame(R"({"type":"state","state":"no_target"})");
  server.post("/dev/ping", {{"sessionId", "dev"}, {"payload", "alive"}});
  ASSERT_TRUE(server.wait_for_state([](const json::value& s) { return test::last_desktop(s).at("pongs").as_array().size() == 1; }));
  EXPECT_TRUE(tray_shows(RelayState::NoTarget));
  auto d = test::last_desktop(server.state());
  EXPECT_TRUE(d.at("connected").as_bool());
  EXPECT_TRUE(d.at("acks").as_array().empty());
  // A zero wait that times out shows the session is still running.
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);

  server.post("/dev/close", {{"sessionId", "dev"}});
  EXPECT_EQ(outcome_of(done), SessionOutcome::clean());
}

TEST_F(RelaySession, RejectedUpgradeReportsItsStatus) {
  struct Case {
    unsigned status;
    SessionOutcome expected;
  };
  // 401 and 403 become auth_rejected; any other status becomes a failure that names the code.
  for (auto c : {Case{401, SessionOutcome::auth_rejected()}, Case{403, SessionOutcome::auth_rejected()},
                 Case{500, SessionOutcome::failure("ws upgrade rejected with HTTP 500")},
                 Case{404, SessionOutcome::failure("ws upgrade rejected with HTTP 404")}}) {
    SCOPED_TRACE(c.status);
    server.fail("ws", c.status);
    StandInInjector injector(rt.executor());
    auto done = start(injector);
    EXPECT_EQ(outcome_of(done), c.expected);
    EXPECT_TRUE(logs.wait_for("relay.upgrade_rejected status=" + std::to_string(c.status)));
  }
  // A token the relay does not know is refused the same way.
  auth->load([](Credentials& c) { c.access_token = "at-unknown"; });
  StandInInjector injector(rt.executor());
  auto done = start(injector);
  EXPECT_EQ(outcome_of(done), SessionOutcome::auth_rejected());
}

TEST_F(RelaySession, ConnectionFailuresAreFailures) {
  struct Case {
    std::string url;
    std::string error_prefix;
  };
  // The cases are the wrong scheme, a port where the connect fails, and an unparsable URL. Its
  // empty prefix matches any message, so only a non-empty error is required.
  for (auto& c : {Case{"http://127.0.0.1:1/ws", "unsupported URL scheme: http"},
                  Case{"ws://127.0.0.1:1/ws", "connect: "}, Case{"not a url", ""}}) {
    SCOPED_TRACE(c.url);
    // start() reads the cfg member, so replacing it here changes the URL for this iteration.
    cfg = std::make_shared<const Config>(Config{c.url, "", "dev", "", ""});
    StandInInjector injector(rt.executor());
    auto done = start(injector);
    auto out = outcome_of(done);
    EXPECT_EQ(out.kind, SessionOutcome::Kind::Failure);
    EXPECT_TRUE(out.error.starts_with(c.error_prefix)) << out.error;
    EXPECT_FALSE(out.error.empty());
  }
}

TEST_F(RelaySession, EndConnectionWithdrawsQueuedOperations) {
  auto control = std::make_shared<RelayControl>();
  StandInInjector injector(rt.executor(), 0ms, /*hold=*/true);
  injector.start();
  // The session shares control with the test, which uses it to end the connection from outside.
  auto done = start(injector, test::session_options(control));
  wait_connected();

  // The injector is busy with the first; the other two wait in the queue.
  for (auto id : {"w1", "w2", "w3"}) send_frame(json::serialize(op_frame(id)));
  // Three receipts: one request held in the injector and two queued.
  ASSERT_TRUE(logs.wait_for("op.received", 3));
  control->end_connection();
  EXPECT_EQ(outcome_of(done), SessionOutcome::clean());
  ASSERT_TRUE(server.wait_for_state([](const json::value& s) { return !test::last_desktop(s).at("connected").as_bool(); }));

  injector.release();
  // Polls up to about 2 s for the injector to see all three once released.
  for (int i = 0; i < 200 && injector.seen().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  auto seen = injector.seen();
  ASSERT_EQ(seen.size(), 3u);
  // All three are withdrawn, including the one that was already inside the held injector when the
  // connection ended.
  for (auto& s : seen) EXPECT_TRUE(s.withdrawn) << s.op_id << " would still be performed";
  EXPECT_EQ(injector.performed(), 0);

  // The next connection is a new one: its operations are performed again.
  auto next = start(injector, test::session_options(control));
  // Two, because the first connection's desktop also subscribed.
  wait_connected(2);
  ASSERT_EQ(server.post("/dev/op", {{"sessionId", "dev"}, {"opId", "n1"}, {"op", {{"kind", "newLine"}}}}).status, 200u);
  // Checked right after /dev/op returns, because that response is the ack, which follows the
  // injection.
  EXPECT_EQ(injector.performed(), 1);
  control->end_connection();
  EXPECT_EQ(outcome_of(next), SessionOutcome::clean());
}

}  // namespace
}  // namespace heron

namespace heron {
namespace {

// wss with a throwaway CA made by openssl for this test, trusted through the same code path as
// the compiled-in roots.
class RelaySessionTls : public ::testing::Test {
 protected:
  // Clears the extra root so later tests do not trust this test's CA.
  void TearDown() override { (void)tls::set_extra_root(""); }

  // Installs or clears the test CA, signs in against this server and runs one session. With
  // send_op false, the session must end by itself, as a refused handshake should.
  SessionOutcome run_against(const DevServer& server, const std::string& url, bool trust_ca, bool send_op) {
    if (trust_ca) {
      EXPECT_TRUE(tls::set_extra_root(certs.ca_pem()));
    } else {
      EXPECT_TRUE(tls::set_extra_root(""));
    }
    auto [access, refresh] = test::sign_in(server);
    auto auth = std::make_shared<AccountStore>();
    auth->load([&](Credentials& c) { c.access_token = access; });
    // The second field is the account server's URL, which this test takes from the same
    // development server.
    auto cfg = std::make_shared<const Config>(Config{url, server.http_url(), "dev", "1.0.0", "desktop"});
    StandInInjector injector(rt.executor());
    injector.start();
    auto done = asio::co_spawn(
        rt.executor(), run_session(cfg, std::make_shared<TrayState>(), auth, injector.sender(), SessionOptions{}),
        asio::use_future);
    if (send_op) {
      EXPECT_TRUE(server.wait_for_state([](const json::value& st) {
        auto d = test::last_desktop(st);
        return d.is_object() && d.at("connected").as_bool() && !d.at("subscribe").is_null();
      }));
      auto res = server.post("/dev/op", {{"sessionId", "dev"}, {"opId", "t1"}, {"op", {{"kind", "newLine"}}}});
      EXPECT_EQ(res.status, 200u) << res.body;
      // Closing after the acked operation makes the session end clean, so the returned outcome is
      // clean.
      server.post("/dev/close", {{"sessionId", "dev"}});
    }
    // Throws rather than hanging when the session never ends.
    if (done.wait_for(20s) != std::future_status::ready) throw std::runtime_error("session did not end");
    return done.get();
  }

  test::TlsCerts certs;
  LogCapture logs;
  Runtime rt;
};

TEST_F(RelaySessionTls, ConnectsWithVerifiedCertificate) {
  DevServer server(certs.devserver_args());
  ASSERT_TRUE(server.tls());
  EXPECT_EQ(run_against(server, server.ws_url(), true, true), SessionOutcome::clean());
  // By name: SNI is sent and the name is checked against the certificate.
  std::string by_name = "wss://localhost:" + std::to_string(server.port()) + "/ws";
  // The host name here is localhost, so the certificate must match by name and not only by
  // address.
  EXPECT_EQ(run_against(server, by_name, true, true), SessionOutcome::clean());
}

TEST_F(RelaySessionTls, RefusesUntrustedOrMismatchedCertificate) {
  struct Case {
    const char* what;
    bool other_host;
    bool trust_ca;
  };
  // One case serves a certificate for another host; the other serves one whose root was never
  // trusted.
  for (auto c : {Case{"certificate for another host name", true, true}, Case{"root not trusted", false, false}}) {
    SCOPED_TRACE(c.what);
    DevServer server(certs.devserver_args(c.other_host));
    auto out = run_against(server, server.ws_url(), c.trust_ca, false);
    EXPECT_EQ(out.kind, SessionOutcome::Kind::Failure);
    EXPECT_TRUE(out.error.starts_with("tls: ")) << out.error;
    // No desktop recorded on the server means the handshake failed before any WebSocket upgrade.
    EXPECT_TRUE(test::last_desktop(server.state()).is_null()) << "the upgrade must not happen";
  }
}

}  // namespace
}  // namespace heron

namespace heron {
namespace {

// A phone paired with this desktop, and the relay turned against them: it can replay, reorder,
// alter, truncate and forge frames (the development server sends any frame the test gives it).
class SealedSession : public RelaySession {
 protected:
  void SetUp() override {
    RelaySession::SetUp();
    // The paired-phone store lives in a temporary home. The dereference assumes loading an empty
    // store succeeds.
    phones = *seal::PairedPhones::load(home.path() / "phones.json");
  }

  // Runs a session with the phones, pairs `phone` through the relay and returns the desktop's key.
  seal::PublicKey pair(StandInInjector& injector, std::future<SessionOutcome>& done) {
    SessionOptions opts;
    opts.phones = phones;
    // The callback runs on a runtime thread, so the mutex guards the fields that the test thread
    // reads after the ack.
    opts.on_paired = [this](const seal::PhoneInfo& info, const std::string& sas) {
      std::lock_guard lock(mutex);
      paired_name = info.name;
      shown_sas = sas;
    };
    done = start(injector, std::move(opts));
    wait_connected();
    auto offer = phones->offer_pairing();
    // The pairing request travels as an envelope through the relay, like any other sealed frame.
    send_frame(test::envelope_frame("p0", phone.pairing_request(offer)));
    EXPECT_TRUE(wait_acks(1));
    auto ack = acks().at(0).as_object();
    EXPECT_EQ(ack.at("status"), "injected");
    // The desktop's reply to the pairing request is sealed with counter 0 and must open to the
    // paired confirmation.
    EXPECT_EQ(phone.open_reply(offer.desktop, 0, ack.at("box").as_string()), R"({"paired":true})");
    std::lock_guard lock(mutex);
    EXPECT_EQ(paired_name, "Pixel");
    // The string shown on the desktop must equal one computed independently from both public keys
    // and the offer's secret.
    EXPECT_EQ(shown_sas, seal::short_authentication_string({phone.keys.public_key, offer.desktop}, offer.secret));
    return offer.desktop;
  }

  bool wait_acks(std::size_t n) {
    return server.wait_for_state([n](const json::value& s) { return test::last_desktop(s).at("acks").as_array().size() >= n; });
  }

  test::TempHome home;
  std::shared_ptr<seal::PairedPhones> phones;
  test::TestPhone phone;
  std::mutex mutex;
  std::string paired_name, shown_sas;
};

// The inner operation's text, "meet me at noon", is 15 bytes.
constexpr std::string_view kDictation = R"({"opId":"inner-1","op":{"kind":"insert","text":"meet me at noon"}})";

TEST_F(SealedSession, APairedPhonesSealedOperationIsPerformedAndItsOutcomeSealed) {
  StandInInjector injector(rt.executor());
  injector.start();
  std::future<SessionOutcome> done;
  auto desktop = pair(injector, done);

  // Counter 1, because pairing used 0.
  send_frame(test::envelope_frame("r1", phone.sealed(desktop, 1, kDictation)));
  ASSERT_TRUE(wait_acks(2));
  auto ack = acks().at(1).as_object();
  EXPECT_EQ(ack.at("opId"), "r1");
  EXPECT_EQ(ack.at("status"), "injected");
  auto outcome = json::parse(phone.open_reply(desktop, 1, ack.at("box").as_string()));
  EXPECT_EQ(outcome.at("opId"), "inner-1");
  EXPECT_EQ(outcome.at("status"), "injected");
  ASSERT_EQ(injector.seen().size(), 1u);
  // The injector gets the decrypted insert; only its length, 15 bytes, is checked here.
  EXPECT_EQ(injector.seen()[0].text_bytes, 15u);

  // What the relay saw and what the log kept hold nothing of the operation.
  auto frames = json::serialize(test::last_desktop(server.state()));
  // The inner opId never appears in what the relay recorded.
  EXPECT_EQ(frames.find("inner-1"), std::string::npos);
  EXPECT_TRUE(logs.matching("noon").empty());
  server.post("/dev/drop", {{"sessionId", "dev"}});
  EXPECT_EQ(outcome_of(done), SessionOutcome::clean());
}

TEST_F(SealedSession, EveryTamperingOfTheRelayIsDeniedAndNothingIsTyped) {
  StandInInjector injector(rt.executor());
  injector.start();
  std::future<SessionOutcome> done;
  auto desktop = pair(injector, done);
  test::TestPhone stranger;

  // Genuine uses counter 5. "earlier" uses 4 but is sent after 5, so it arrives out of order.
  auto genuine = phone.sealed(desktop, 5, kDictation);
  auto flipped = phone.sealed(desktop, 6, kDictation);
  // Changes one character of the box, so the box no longer authenticates.
  flipped.box[20] = flipped.box[20] == 'A' ? 'B' : 'A';
  auto truncated = phone.sealed(desktop, 7, kDictation);
  // Cuts the last 8 characters off the box.
  truncated.box.resize(truncated.box.size() - 8);
  auto renumbered = phone.sealed(desktop, 8, kDictation);
  // Sealed under counter 8, but the envelope claims 9.
  renumbered.counter = 9;
  auto earlier = phone.sealed(desktop, 4, kDictation);  // held back by the relay, delivered late

  send_frame(test::envelope_frame("genuine", genuine));
  std::pair<std::string, std::string> attempts[] = {
      {"replayed", test::envelope_frame("replayed", genuine)},
      {"reordered", test::envelope_frame("reordered", earlier)},
      {"flipped", test::envelope_frame("flipped", flipped)},
      {"truncated", test::envelope_frame("truncated", truncated)},
      {"renumbered", test::envelope_frame("renumbered", renumbered)},
      {"stranger", test::envelope_frame("stranger", stranger.sealed(desktop, 50, kDictation))},
      {"plaintext", json::serialize(op_frame("plaintext", {{"kind", "insert"}, {"text", "typed by the relay"}}))},
      {"pairing", test::envelope_frame("pairing", stranger.pairing_request(phones->offer_pairing()))},
  };
  // Cancelling the pairing before sending the attempts means the stranger's pairing request
  // targets an offer that no longer exists.
  phones->cancel_pairing();  // the offer the relay saw is gone before it can use it
  for (auto& [name, frame] : attempts) send_frame(frame);
  // One ack for pairing, one for genuine and one per attempt: 2 + 8 = 10.
  ASSERT_TRUE(wait_acks(2 + std::size(attempts)));

  auto all = acks();
  EXPECT_EQ(all.at(1).at("opId"), "genuine");
  EXPECT_EQ(all.at(1).at("status"), "injected");
  for (std::size_t i = 0; i < std::size(attempts); ++i) {
    // Acks come back in send order, so index 2 + i belongs to attempts[i].
    auto& ack = all.at(2 + i).as_object();
    EXPECT_EQ(ack.at("opId").as_string(), attempts[i].first);
    EXPECT_EQ(ack.at("status"), "denied") << attempts[i].first;
    EXPECT_FALSE(ack.contains("box")) << attempts[i].first;
  }
  // Each denied attempt stopped before the injector; only the genuine one reached it.
  EXPECT_EQ(injector.seen().size(), 1u) << "only the genuine operation reached the injector";
  // One seal.refused record per attempt, the plaintext one included.
  EXPECT_EQ(logs.matching("seal.refused").size(), std::size(attempts));
  EXPECT_TRUE(logs.matching("noon").empty());
  EXPECT_TRUE(logs.matching("typed by the relay").empty());
  server.post("/dev/drop", {{"sessionId", "dev"}});
  EXPECT_EQ(outcome_of(done), SessionOutcome::clean());
}

}  // namespace
}  // namespace heron
