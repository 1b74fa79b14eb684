// The development server's desktop role and scripting endpoints, driven by a plain Beast client, so
// that tests of the receiver can rely on what the server does.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <future>
#include <thread>

#include "lib/tls.hpp"
#include "support/devserver.hpp"
#include "support/tls_certs.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using heron::test::DevServer;

std::string login_token(const DevServer& dev) {
  auto r = dev.post("/login", {{"email", "demo@heron.example"}, {"password", "heron-demo"}, {"deviceType", "desktop"}});
  EXPECT_EQ(r.status, 200u) << r.body;
  return std::string(r.json().at("accessToken").as_string());
}

// A bare desktop-role client.
struct Desktop {
  asio::io_context ctx;
  websocket::stream<asio::ip::tcp::socket> ws{ctx};
  websocket::response_type upgrade;

  // The upgrade's error (empty on success); `upgrade` holds the server's answer either way.
  beast::error_code connect(const DevServer& dev, const std::string& query) {
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), dev.port()});
    beast::error_code ec;
    ws.handshake(upgrade, "127.0.0.1:" + std::to_string(dev.port()), "/ws?" + query, ec);
    return ec;
  }
  void send(const json::value& v) { ws.write(asio::buffer(json::serialize(v))); }
  json::value read() {
    beast::flat_buffer b;
    ws.read(b);
    return json::parse(beast::buffers_to_string(b.data()));
  }
};

TEST(DevServerDesktop, RefusesMissingUnknownAndExpiredTokensBeforeUpgrade) {
  DevServer dev;
  auto token = login_token(dev);
  struct Case {
    std::string name, query;
    bool expire_first;
  };
  for (const auto& c : std::vector<Case>{{"missing", "role=desktop&sessionId=dev", false},
                                         {"unknown", "role=desktop&sessionId=dev&token=nope", false},
                                         {"expired", "role=desktop&sessionId=dev&token=" + token, true}}) {
    if (c.expire_first) ASSERT_EQ(dev.post("/dev/expire", json::object{}).status, 200u);
    Desktop d;
    auto ec = d.connect(dev, c.query);
    EXPECT_EQ(ec, websocket::error::upgrade_declined) << c.name;
    EXPECT_EQ(d.upgrade.result_int(), 401u) << c.name;
  }
}

TEST(DevServerDesktop, ScriptedOpIsAnsweredWithTheDesktopsAck) {
  DevServer dev;
  Desktop d;
  ASSERT_FALSE(d.connect(dev, "role=desktop&sessionId=s1&os=linux&hostname=box&token=" + login_token(dev)));
  d.send({{"type", "desktop.subscribe"}, {"sessionId", "s1"}, {"hostname", "box"}, {"os", "linux"}});

  auto answer = std::async(std::launch::async, [&] {
    return dev.post("/dev/op", {{"sessionId", "s1"}, {"op", {{"kind", "insert"}, {"text", "hi"}}}});
  });
  auto op = d.read();
  EXPECT_EQ(op.at("type"), "op");
  EXPECT_EQ(op.at("op"), (json::value{{"kind", "insert"}, {"text", "hi"}}));
  auto op_id = op.at("opId").as_string();
  EXPECT_FALSE(op_id.empty()) << "an opId is generated when none is given";
  json::value ack = {{"type", "desktop.ack"}, {"opId", op_id}, {"status", "injected"}, {"latencyMs", 3}};
  d.send(ack);

  auto r = answer.get();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.json(), ack);

  auto state = dev.state().at("desktops").at(0);
  EXPECT_EQ(state.at("sessionId"), "s1");
  EXPECT_EQ(state.at("hostname"), "box");
  EXPECT_EQ(state.at("os"), "linux");
  EXPECT_EQ(state.at("connected"), true);
  EXPECT_EQ(state.at("subscribe").at("type"), "desktop.subscribe");
  EXPECT_EQ(state.at("acks"), (json::array{ack}));
  bool saw_key = false;
  for (auto& h : state.at("upgradeHeaders").as_array()) saw_key |= h.at(0) == "Sec-WebSocket-Key";
  EXPECT_TRUE(saw_key) << "the upgrade request's headers are recorded";
}

TEST(DevServerDesktop, OpWithoutDesktopIs404AndUnansweredOpIs504) {
  DevServer dev;
  EXPECT_EQ(dev.post("/dev/op", {{"sessionId", "dev"}, {"op", {{"kind", "newLine"}}}}).status, 404u);
  Desktop d;
  ASSERT_FALSE(d.connect(dev, "role=desktop&sessionId=dev&token=" + login_token(dev)));
  auto r = dev.post("/dev/op", {{"op", {{"kind", "newLine"}}}, {"opId", "x1"}, {"timeoutMs", 200}});
  EXPECT_EQ(r.status, 504u);
  EXPECT_EQ(d.read().at("opId"), "x1") << "the given opId is used";
}

TEST(DevServerDesktop, PingCloseAndRawFramesReachTheDesktop) {
  DevServer dev;
  Desktop d;
  ASSERT_FALSE(d.connect(dev, "role=desktop&sessionId=dev&token=" + login_token(dev)));
  ASSERT_EQ(dev.post("/dev/send", {{"frame", R"({"type":"state","state":"paired"})"}}).status, 200u);
  EXPECT_EQ(d.read(), (json::value{{"type", "state"}, {"state", "paired"}}));

  // The read answers the ping on the way and then sees the close frame.
  auto closed = std::async(std::launch::async, [&] {
    beast::flat_buffer b;
    beast::error_code ec;
    d.ws.read(b, ec);
    return ec;
  });
  ASSERT_EQ(dev.post("/dev/ping", {{"payload", "p-1"}}).status, 200u);
  EXPECT_TRUE(dev.wait_for_state([](const json::value& s) {
    return s.at("desktops").at(0).at("pongs") == json::array{"p-1"};
  })) << json::serialize(dev.state());
  ASSERT_EQ(dev.post("/dev/close", json::object{}).status, 200u);
  EXPECT_EQ(closed.get(), websocket::error::closed);
  EXPECT_TRUE(dev.wait_for_state([](const json::value& s) { return s.at("desktops").at(0).at("connected") == false; }));
}

TEST(DevServerAccount, CannedFailuresAndRecordedRequests) {
  DevServer dev;
  dev.fail("login", 503, "down for a moment", 2);
  json::value body = {{"email", "demo@heron.example"}, {"password", "heron-demo"}, {"deviceType", "desktop"}};
  for (int i = 0; i < 2; ++i) {
    auto r = dev.post("/login", body);
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body, "down for a moment");
  }
  auto ok = dev.post("/login", body);
  ASSERT_EQ(ok.status, 200u);
  EXPECT_EQ(dev.post("/login", {{"email", "demo@heron.example"}, {"password", "wrong"}}).status, 401u);

  auto refresh_token = ok.json().at("refreshToken");
  auto refreshed = dev.post("/auth/refresh", {{"refreshToken", refresh_token}});
  ASSERT_EQ(refreshed.status, 200u);
  EXPECT_NE(refreshed.json().at("accessToken"), ok.json().at("accessToken"));
  EXPECT_EQ(dev.post("/auth/refresh", {{"refreshToken", refresh_token}}).status, 401u)
      << "a refresh token is used up by its refresh";

  auto requests = dev.state().at("requests").as_array();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].at("method"), "POST");
  EXPECT_EQ(requests[0].at("path"), "/login");
  EXPECT_EQ(json::parse(requests[0].at("body").as_string()), body);
  EXPECT_EQ(requests[4].at("path"), "/auth/refresh");
}

TEST(DevServerAccount, DelayedRequestsAreRecordedAtOnceAndAnsweredAsUsualLater) {
  DevServer dev;
  json::value body = {{"email", "demo@heron.example"}, {"password", "heron-demo"}, {"deviceType", "desktop"}};
  dev.post("/dev/delay", {{"endpoint", "login"}, {"ms", 3000}});
  auto pending = std::async(std::launch::async, [&] { return dev.post("/login", body); });
  ASSERT_TRUE(dev.wait_for_state([](const json::value& s) { return s.at("requests").as_array().size() == 1; }));
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "held while recorded";
  auto held = pending.get();
  EXPECT_EQ(held.status, 200u) << held.body;
  EXPECT_TRUE(held.json().as_object().contains("accessToken"));
  EXPECT_EQ(dev.post("/login", body).status, 200u) << "one request only";
  EXPECT_EQ(dev.post("/dev/delay", {{"endpoint", "ws"}}).status, 400u);
}

TEST(DevServerPhone, OpsGoToTheDesktopAndAcksComeBack) {
  DevServer dev;
  Desktop d;
  ASSERT_FALSE(d.connect(dev, "role=desktop&sessionId=dev&token=" + login_token(dev)));
  d.send({{"type", "desktop.subscribe"}, {"sessionId", "dev"}, {"hostname", nullptr}, {"os", "linux"}});
  ASSERT_TRUE(dev.wait_for_state(
      [](const json::value& s) { return !s.at("desktops").at(0).at("subscribe").is_null(); }));

  Desktop phone;
  ASSERT_FALSE(phone.connect(dev, "role=phone&sessionId=dev&hostname=pixel"));
  EXPECT_EQ(phone.read(), (json::value{{"type", "desktop.status"}, {"connected", true}}));
  EXPECT_EQ(d.read(), (json::value{{"type", "session.start"}, {"sessionId", "dev"}, {"mobileHostname", "pixel"}}));

  phone.send({{"type", "op"}, {"opId", "p1"}, {"op", {{"kind", "clearField"}}}});
  auto op = d.read();
  EXPECT_EQ(op, (json::value{{"type", "op"}, {"opId", "p1"}, {"op", {{"kind", "clearField"}}}}));
  json::value ack = {{"type", "desktop.ack"}, {"opId", "p1"}, {"status", "injected"}, {"latencyMs", 1}};
  d.send(ack);
  EXPECT_EQ(phone.read(), ack);

  phone.ws.close(websocket::close_code::normal);
  EXPECT_EQ(d.read(), (json::value{{"type", "session.end"}}));
}

TEST(DevServerDesktop, SpeaksWssWithATestCertificate) {
  heron::test::TlsCerts certs;
  DevServer dev(certs.devserver_args());
  ASSERT_TRUE(dev.tls());
  EXPECT_TRUE(dev.ws_url().starts_with("wss://"));
  auto ctx = heron::tls::make_client_context(certs.ca_pem());
  ASSERT_TRUE(ctx);
  asio::io_context io;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, **ctx);
  beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), dev.port()});
  ASSERT_TRUE(heron::tls::verify_server(ws.next_layer(), "127.0.0.1"));
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  ws.handshake("127.0.0.1", "/ws?role=desktop&sessionId=dev&token=" + login_token(dev));

  auto answer = std::async(std::launch::async, [&] { return dev.post("/dev/op", {{"op", {{"kind", "nextField"}}}}); });
  beast::flat_buffer b;
  ws.read(b);
  auto op = json::parse(beast::buffers_to_string(b.data()));
  ws.write(asio::buffer(json::serialize(json::value{{"type", "desktop.ack"}, {"opId", op.at("opId")}, {"status", "failed"}})));
  EXPECT_EQ(answer.get().json().at("status"), "failed");
}

TEST(DevServerPage, ServesThePhonePage) {
  DevServer dev;
  auto r = dev.get("/");
  EXPECT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find("<"), std::string::npos);
}

}  // namespace
