// Network faults reproduced for real, inside the private network namespace of in_netns.sh: a peer
// that silently stops answering (its packets dropped by nftables) and a DNS server that never
// answers. Nothing here reaches the machine's own network.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <thread>

#include "auth/auth_client.hpp"
#include "relay/relay_session.hpp"
#include "relay/relay_supervisor.hpp"
#include "relay_test_support.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"

namespace heron {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using test::DevServer;
using test::StandInInjector;

// Runs an nft command; the rules live and die with the namespace.
void nft(const std::string& args) {
  std::string cmd = "nft " + args;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

class NetFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* netns = std::getenv("HERON_NETNS");
    if (!netns || std::string_view(netns) != "1") GTEST_SKIP() << "needs root for a private network namespace";
    nft("add table inet heron_test");
    nft(R"(add chain inet heron_test in "{ type filter hook input priority 0; }")");
  }
  void TearDown() override {
    if (!IsSkipped()) (void)std::system("nft delete table inet heron_test");
  }

  test::LogCapture logs;
  SharedTray tray = std::make_shared<TrayState>();
  Runtime rt;
  // After the runtime: the account store's strand must not outlive the runtime's io_context.
  SharedAccount auth = std::make_shared<AccountStore>();
};

TEST_F(NetFaults, SilentPeerIsFoundByKeepaliveAndReplacedByANewConnection) {
  DevServer server;
  auto [access, refresh] = test::sign_in(server);
  auth->load([&](Credentials& c) { c.access_token = access; });
  StandInInjector injector(rt.executor());
  injector.start();
  SupervisorOptions opts;
  opts.sleep = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
  // The figures of the product scaled down: found after about three seconds of silence.
  opts.session.limits.keepalive = KeepAlive{.idle = 1s, .interval = 1s, .count = 2, .user_timeout = 3000ms};
  asio::co_spawn(rt.executor(),
                 relay_supervisor(std::make_shared<test::FakeApp>(), test::relay_config(server), tray, auth,
                                  injector.sender(), std::move(opts)),
                 asio::detached);
  ASSERT_TRUE(server.wait_for_state([](const json::value& s) {
    auto d = test::last_desktop(s);
    return d.is_object() && !d.at("subscribe").is_null();
  }));
  auto port = test::last_desktop(server.state()).at("remotePort").to_number<unsigned>();

  // From now on nothing of this connection gets through, in either direction: no reset, no FIN.
  auto p = std::to_string(port);
  nft("add rule inet heron_test in tcp sport " + p + " drop");
  nft("add rule inet heron_test in tcp dport " + p + " drop");
  auto silent_since = std::chrono::steady_clock::now();

  ASSERT_TRUE(logs.wait_for("relay.connect_failed", 1, 30s)) << "the silent peer was never noticed";
  auto found_after = std::chrono::steady_clock::now() - silent_since;
  std::printf("silent peer found after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(found_after).count()));
  EXPECT_NE(logs.matching("relay.connect_failed").at(0).find(R"(error="read: )"), std::string::npos)
      << logs.matching("relay.connect_failed").at(0);

  ASSERT_TRUE(server.wait_for_state([&](const json::value& s) {
    auto d = test::last_desktop(s);
    return s.at("desktops").as_array().size() == 2 && d.at("connected").as_bool() && !d.at("subscribe").is_null();
  })) << "no new connection after the silent one";
  EXPECT_NE(test::last_desktop(server.state()).at("remotePort").to_number<unsigned>(), port);
  auto res = server.post("/dev/op", {{"sessionId", "dev"}, {"opId", "after"}, {"op", {{"kind", "newLine"}}}});
  EXPECT_EQ(res.status, 200u) << res.body;
}

TEST_F(NetFaults, StalledNameResolutionHonoursTheConnectLimits) {
  // Every DNS query goes unanswered; the resolver waits 5 s for each (in_netns.sh), far beyond the
  // limits given here.
  nft("add rule inet heron_test in udp dport 53 drop");
  nft("add rule inet heron_test in tcp dport 53 drop");
  const std::string host = "relay.heron.test";

  {
    SCOPED_TRACE("relay session");
    auto cfg = std::make_shared<const Config>(Config{"ws://" + host + ":9/ws", "", "dev", "", ""});
    StandInInjector injector(rt.executor());
    SessionOptions opts;
    opts.limits.connect = 1000ms;
    auto started = std::chrono::steady_clock::now();
    auto done = asio::co_spawn(rt.executor(), run_session(cfg, tray, auth, injector.sender(), opts), asio::use_future);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "name resolution ignored the connect limit";
    EXPECT_EQ(done.get(), SessionOutcome::failure("connect: timed out"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
  {
    SCOPED_TRACE("account client");
    Config cfg{"", "http://" + host + ":9", "dev", "1.0.0", "desktop"};
    auto started = std::chrono::steady_clock::now();
    auto done = asio::co_spawn(rt.executor(), login(cfg, "a@b.c", "pw", HttpLimits{.connect = 1000ms, .response = 1000ms}),
                               asio::use_future);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "name resolution ignored the connect limit";
    auto result = done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "network: connect: timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

}  // namespace
}  // namespace heron
