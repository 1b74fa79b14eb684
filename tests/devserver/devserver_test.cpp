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
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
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
    if (c.expire_first) {
      ASSERT_EQ(dev.post("/dev/expire", json::object{}).status, 200u);
    }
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

// LAN mode: what a server that others on the network can reach refuses.
namespace lan {

constexpr char kAnn[] = "ann@heron.example";
constexpr char kAnnPassword[] = "kq7m-x3fp-9tzd-wc2h";
constexpr char kBob[] = "bob@heron.example";
constexpr char kBobPassword[] = "b0b-b0b-b0b-b0b";

struct Accounts {
  std::filesystem::path file = std::filesystem::temp_directory_path() /
                               ("heron-accounts-" + std::to_string(std::random_device{}()) + ".json");
  Accounts() {
    std::ofstream(file) << json::serialize(json::value{
        {"accounts", json::array{json::object{{"email", kAnn}, {"password", kAnnPassword}},
                                 json::object{{"email", kBob}, {"password", kBobPassword}}}}});
  }
  ~Accounts() { std::filesystem::remove(file); }
};

std::vector<std::string> lan_args(const heron::test::TlsCerts& certs, const Accounts& accounts) {
  auto args = certs.devserver_args();
  args.insert(args.end(), {"--lan", "--accounts", accounts.file.string(), "--ca-cert", certs.ca_cert().string()});
  return args;
}

std::string token_of(const DevServer& dev, const char* email, const char* password) {
  auto r = dev.post("/login", {{"email", email}, {"password", password}, {"deviceType", "phone"}});
  EXPECT_EQ(r.status, 200u) << email << ": " << r.body;
  return r.status == 200 ? std::string(r.json().at("accessToken").as_string()) : std::string();
}

// A WebSocket client over TLS that trusts the test CA.
struct Client {
  asio::io_context io;
  std::shared_ptr<asio::ssl::context> tls;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
  websocket::response_type upgrade;

  explicit Client(const heron::test::TlsCerts& certs)
      : tls(*heron::tls::make_client_context(certs.ca_pem())), ws(io, *tls) {}
  beast::error_code connect(const DevServer& dev, const std::string& query) {
    beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), dev.port()});
    EXPECT_TRUE(heron::tls::verify_server(ws.next_layer(), "127.0.0.1"));
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    beast::error_code ec;
    ws.handshake(upgrade, "127.0.0.1", "/ws?" + query, ec);
    return ec;
  }
  void send(const json::value& v) { ws.write(asio::buffer(json::serialize(v))); }
  json::value read() {
    beast::flat_buffer b;
    ws.read(b);
    return json::parse(beast::buffers_to_string(b.data()));
  }
};

TEST(DevServerLan, RefusesToStartWithoutItsProtections) {
  heron::test::TlsCerts certs;
  Accounts accounts;
  auto tls = certs.devserver_args();
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  std::vector<Case> cases{
      {"network address without --lan", {"--host", "0.0.0.0"}},
      {"--lan without TLS", {"--lan", "--accounts", accounts.file.string()}},
      {"--lan with the built-in demo account", {"--lan", tls[0], tls[1], tls[2], tls[3]}},
  };
  for (const auto& c : cases) EXPECT_ANY_THROW(DevServer dev(c.args)) << c.name;
}

TEST(DevServerLan, PhonesNeedATokenAndTheScriptingEndpointsAreGone) {
  heron::test::TlsCerts certs;
  Accounts accounts;
  DevServer dev(lan_args(certs, accounts));
  ASSERT_TRUE(dev.tls());

  EXPECT_EQ(dev.post("/login", {{"email", "demo@heron.example"}, {"password", "heron-demo"}}).status, 401u)
      << "the built-in demo account must not exist on a LAN server";
  for (auto query : {std::string("role=phone&sessionId=dev"), std::string("role=phone&sessionId=dev&token=at-guess")}) {
    Client phone(certs);
    EXPECT_EQ(phone.connect(dev, query), websocket::error::upgrade_declined) << query;
    EXPECT_EQ(phone.upgrade.result_int(), 401u) << query;
  }
  EXPECT_EQ(dev.get("/dev/state").status, 404u);
  for (auto path : {"/dev/op", "/dev/send", "/dev/ping", "/dev/close", "/dev/drop", "/dev/fail", "/dev/expire"}) {
    EXPECT_EQ(dev.post(path, {{"op", {{"kind", "clearField"}}}, {"endpoint", "login"}}).status, 404u) << path;
  }
  auto ca = dev.get("/heron-ca.crt");
  EXPECT_EQ(ca.status, 200u);
  EXPECT_EQ(ca.body, certs.ca_pem());
  EXPECT_NE(dev.get("/").body.find(R"(data-sign-in="on")"), std::string::npos) << "the page asks phones to sign in";
}

TEST(DevServerLan, ADesktopReceivesOnlyFromPhonesOfItsOwnAccount) {
  heron::test::TlsCerts certs;
  Accounts accounts;
  DevServer dev(lan_args(certs, accounts));
  Client desktop(certs);
  ASSERT_FALSE(desktop.connect(dev, "role=desktop&sessionId=dev&os=linux&token=" + token_of(dev, kAnn, kAnnPassword)));
  desktop.send({{"type", "desktop.subscribe"}, {"sessionId", "dev"}, {"hostname", nullptr}, {"os", "linux"}});

  // Bob's phone, same session id: it sees no desktop, and its operation goes nowhere.
  Client intruder(certs);
  ASSERT_FALSE(intruder.connect(dev, "role=phone&sessionId=dev&token=" + token_of(dev, kBob, kBobPassword)));
  EXPECT_EQ(intruder.read(), (json::value{{"type", "desktop.status"}, {"connected", false}}));
  intruder.send({{"type", "op"}, {"opId", "evil"}, {"op", {{"kind", "insert"}, {"text", "rm -rf ~\n"}}}});
  EXPECT_EQ(intruder.read().at("type"), "error");

  // Ann's phone reaches her desktop; the acknowledgement goes to her phone only.
  Client phone(certs);
  ASSERT_FALSE(phone.connect(dev, "role=phone&sessionId=dev&token=" + token_of(dev, kAnn, kAnnPassword)));
  EXPECT_EQ(phone.read(), (json::value{{"type", "desktop.status"}, {"connected", true}}));
  EXPECT_EQ(desktop.read().at("type"), "session.start") << "Bob's phone did not start a session";
  phone.send({{"type", "op"}, {"opId", "p1"}, {"op", {{"kind", "newLine"}}}});
  auto op = desktop.read();
  EXPECT_EQ(op.at("opId"), "p1") << "the desktop got another operation first: " << json::serialize(op);
  json::value ack = {{"type", "desktop.ack"}, {"opId", "p1"}, {"status", "injected"}, {"latencyMs", 2}};
  desktop.send(ack);
  EXPECT_EQ(phone.read(), ack);

  // Bob's phone heard nothing of it: the next thing it receives answers its own next frame.
  intruder.send(json::value{{"type", "nonsense"}});
  EXPECT_EQ(intruder.read().at("type"), "error");
}

TEST(DevServerLan, FailedSignInsMakeTheNextAttemptWait) {
  heron::test::TlsCerts certs;
  Accounts accounts;
  DevServer dev(lan_args(certs, accounts));
  json::value wrong = {{"email", kAnn}, {"password", "guess"}};
  json::value right = {{"email", kAnn}, {"password", kAnnPassword}};
  EXPECT_EQ(dev.post("/login", wrong).status, 401u);
  auto early = dev.post("/login", right);
  EXPECT_EQ(early.status, 429u) << "an attempt right after a failure is refused, even with the right password";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(dev.post("/login", wrong).status, 401u);
  EXPECT_EQ(dev.post("/login", right).status, 429u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(dev.post("/login", right).status, 429u) << "the second failure doubled the pause";
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(dev.post("/login", right).status, 200u);
}

}  // namespace lan

}  // namespace
