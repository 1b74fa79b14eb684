// heron-server's relay and account service as a receiver and a phone see them, and the
// development mode's scripting that the receiver's own tests rely on; driven by plain Beast clients.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "server_client.hpp"

namespace {

using namespace heron::test;

TEST(ServerRelay, RefusesMissingUnknownAndExpiredTokensBeforeUpgrade) {
  DevServer dev;
  // Signed in before the loop so that the last case has a real token to expire.
  auto token = sign_in(dev, "desktop");
  struct Case {
    std::string name, query;
    bool expire_first;
  };
  for (const auto& c : std::vector<Case>{{"missing", "role=desktop&sessionId=dev", false},
                                         {"unknown", "role=desktop&sessionId=dev&token=at-nope", false},
                                         {"phone without one", "role=phone&sessionId=dev", false},
                                         {"expired", "role=desktop&sessionId=dev&token=" + token, true}}) {
    // Only the final case expires tokens, after the three other cases have already been checked.
    if (c.expire_first) {
      ASSERT_EQ(dev.post("/dev/expire", json::object{}).status, 200u);
    }
    WsClient d(dev);
    EXPECT_EQ(d.connect(c.query), websocket::error::upgrade_declined) << c.name;
    // Each refusal comes as a 401 answer to the upgrade request, before any WebSocket exists.
    EXPECT_EQ(d.upgrade.result_int(), 401u) << c.name;
  }
}

TEST(ServerRelay, ATokenOpensOnlyTheRoleOfItsDevice) {
  DevServer dev;
  WsClient as_phone(dev), as_desktop(dev);
  // The token is valid but was issued to a desktop, so the refusal is 403, not the 401 of a bad
  // token.
  EXPECT_EQ(as_phone.connect("role=phone&sessionId=dev&token=" + sign_in(dev, "desktop")), websocket::error::upgrade_declined);
  EXPECT_EQ(as_phone.upgrade.result_int(), 403u);
  EXPECT_EQ(as_desktop.connect("role=desktop&sessionId=dev&token=" + sign_in(dev, "phone")),
            websocket::error::upgrade_declined);
  EXPECT_EQ(as_desktop.upgrade.result_int(), 403u);
}

TEST(ServerScripting, ScriptedOpIsAnsweredWithTheDesktopsAck) {
  DevServer dev;
  WsClient d(dev);
  ASSERT_FALSE(d.connect("role=desktop&sessionId=s1&os=linux&hostname=box&token=" + sign_in(dev, "desktop")));
  d.send({{"type", "desktop.subscribe"}, {"sessionId", "s1"}, {"hostname", "box"}, {"os", "linux"}});

  // The scripted op's answer waits for the desktop's acknowledgement, so the request runs on
  // another thread while this one reads the op and sends the ack.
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
  // The HTTP answer is the desktop's acknowledgement as sent, field for field.
  EXPECT_EQ(r.json(), ack);

  // The development state keeps a record per desktop, with what the desktop said at connect and
  // subscribe, and each ack.
  auto state = dev.state().at("desktops").at(0);
  EXPECT_EQ(state.at("sessionId"), "s1");
  EXPECT_EQ(state.at("hostname"), "box");
  EXPECT_EQ(state.at("os"), "linux");
  EXPECT_EQ(state.at("connected"), true);
  EXPECT_EQ(state.at("subscribe").at("type"), "desktop.subscribe");
  EXPECT_EQ(state.at("acks"), (json::array{ack}));
  bool saw_key = false;
  // Headers are recorded as pairs whose first element is the header name.
  for (auto& h : state.at("upgradeHeaders").as_array()) saw_key |= h.at(0) == "Sec-WebSocket-Key";
  EXPECT_TRUE(saw_key) << "the upgrade request's headers are recorded";
}

TEST(ServerScripting, OpWithoutDesktopIs404AndUnansweredOpIs504) {
  DevServer dev;
  // No desktop is connected yet, so there is nothing to send the op to.
  EXPECT_EQ(dev.post("/dev/op", {{"sessionId", "dev"}, {"op", {{"kind", "newLine"}}}}).status, 404u);
  WsClient d(dev);
  ASSERT_FALSE(d.connect("role=desktop&sessionId=dev&token=" + sign_in(dev, "desktop")));
  // No sessionId is given, yet the op reaches the desktop that joined session "dev".
  auto r = dev.post("/dev/op", {{"op", {{"kind", "newLine"}}}, {"opId", "x1"}, {"timeoutMs", 200}});
  // Nobody acknowledges, so after the 200 ms the request ends with 504; the op itself was still
  // delivered.
  EXPECT_EQ(r.status, 504u);
  EXPECT_EQ(d.read().at("opId"), "x1") << "the given opId is used";
}

TEST(ServerScripting, PingCloseAndRawFramesReachTheDesktop) {
  DevServer dev;
  WsClient d(dev);
  ASSERT_FALSE(d.connect("role=desktop&sessionId=dev&token=" + sign_in(dev, "desktop")));
  // The frame is sent to the desktop as written, as a text frame the client parses as JSON.
  ASSERT_EQ(dev.post("/dev/send", {{"frame", R"({"type":"state","state":"paired"})"}}).status, 200u);
  EXPECT_EQ(d.read(), (json::value{{"type", "state"}, {"state", "paired"}}));

  // The read answers the ping on the way and then sees the close frame.
  auto closed = std::async(std::launch::async, [&] { return d.read_until_closed(); });
  ASSERT_EQ(dev.post("/dev/ping", {{"payload", "p-1"}}).status, 200u);
  // The pong's payload is recorded in the state, which is polled until it appears.
  EXPECT_TRUE(dev.wait_for_state([](const json::value& s) {
    return s.at("desktops").at(0).at("pongs") == json::array{"p-1"};
  })) << json::serialize(dev.state());
  ASSERT_EQ(dev.post("/dev/close", json::object{}).status, 200u);
  EXPECT_EQ(closed.get(), websocket::error::closed);
  EXPECT_TRUE(dev.wait_for_state([](const json::value& s) { return s.at("desktops").at(0).at("connected") == false; }));
}

TEST(ServerScripting, CannedFailuresAndRecordedRequests) {
  DevServer dev;
  // The next two logins receive the canned answer; the third is handled as usual.
  dev.fail("login", 503, "down for a moment", 2);
  json::value body = {{"email", kDemo}, {"password", kDemoPassword}, {"deviceType", "desktop"}};
  for (int i = 0; i < 2; ++i) {
    auto r = dev.post("/login", body);
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body, "down for a moment");
  }
  auto ok = dev.post("/login", body);
  ASSERT_EQ(ok.status, 200u);
  EXPECT_EQ(dev.post("/login", {{"email", kDemo}, {"password", "wrong"}, {"deviceType", "desktop"}}).status, 401u);

  auto requests = dev.state().at("requests").as_array();
  // All four logins are recorded, including the two that got the canned failure and the refused
  // one.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].at("method"), "POST");
  EXPECT_EQ(requests[0].at("path"), "/login");
  // The body is recorded as text, so it is parsed before comparing.
  EXPECT_EQ(json::parse(requests[0].at("body").as_string()), body);
}

TEST(ServerScripting, DelayedRequestsAreRecordedAtOnceAndAnsweredAsUsualLater) {
  DevServer dev;
  json::value body = {{"email", kDemo}, {"password", kDemoPassword}, {"deviceType", "desktop"}};
  // Holds the next login for 3 s.
  dev.post("/dev/delay", {{"endpoint", "login"}, {"ms", 3000}});
  auto pending = std::async(std::launch::async, [&] { return dev.post("/login", body); });
  // The request shows up in the state while it is still being held.
  ASSERT_TRUE(dev.wait_for_state([](const json::value& s) { return s.at("requests").as_array().size() == 1; }));
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "held while recorded";
  auto held = pending.get();
  EXPECT_EQ(held.status, 200u) << held.body;
  EXPECT_TRUE(held.json().as_object().contains("accessToken"));
  // The delay applied only once: this login is answered at once and succeeds.
  EXPECT_EQ(dev.post("/login", body).status, 200u) << "one request only";
  // Only some endpoints can be delayed; the WebSocket endpoint is refused with 400.
  EXPECT_EQ(dev.post("/dev/delay", {{"endpoint", "ws"}}).status, 400u);
}

TEST(ServerAccount, RefreshRotatesAndAReusedTokenSignsTheDeviceOut) {
  DevServer dev;
  auto first = dev.post("/login", {{"email", kDemo}, {"password", kDemoPassword}, {"deviceType", "desktop"}}).json();
  auto second = dev.post("/auth/refresh", {{"refreshToken", first.at("refreshToken")}});
  ASSERT_EQ(second.status, 200u) << second.body;
  // Each refresh issues a new refresh token.
  EXPECT_NE(second.json().at("refreshToken"), first.at("refreshToken"));

  // The desktop is connected with the new token when the old refresh token comes back.
  WsClient d(dev);
  ASSERT_FALSE(d.connect("role=desktop&sessionId=dev&token=" + std::string(second.json().at("accessToken").as_string())));
  // The first refresh token has already been used once, so presenting it again is refused.
  auto again = dev.post("/auth/refresh", {{"refreshToken", first.at("refreshToken")}});
  EXPECT_EQ(again.status, 401u);
  // Reusing the old token ends the connection opened with tokens issued from it, with a close
  // frame.
  EXPECT_EQ(d.read_until_closed(), websocket::error::closed) << "the family's live connection is ended";
  // The newer refresh token of the same sign-in is refused too after the reuse.
  EXPECT_EQ(dev.post("/auth/refresh", {{"refreshToken", second.json().at("refreshToken")}}).status, 401u);
  // A refresh token that is not a string is a malformed request: 400, not 401.
  EXPECT_EQ(dev.post("/auth/refresh", {{"refreshToken", 7}}).status, 400u);
}

TEST(ServerRelay, PhoneOpsGoToTheDesktopAndAcksComeBack) {
  DevServer dev;
  WsClient d(dev);
  ASSERT_FALSE(d.connect("role=desktop&sessionId=dev&token=" + sign_in(dev, "desktop")));
  d.send({{"type", "desktop.subscribe"}, {"sessionId", "dev"}, {"hostname", nullptr}, {"os", "linux"}});
  // Waiting until the subscribe is recorded keeps the phone from joining before the desktop is
  // ready.
  ASSERT_TRUE(dev.wait_for_state([](const json::value& s) { return !s.at("desktops").at(0).at("subscribe").is_null(); }));

  WsClient phone(dev);
  ASSERT_FALSE(phone.connect("role=phone&sessionId=dev&hostname=pixel&token=" + sign_in(dev, "phone")));
  // A joining phone first hears whether its desktop is there.
  EXPECT_EQ(phone.read(), (json::value{{"type", "desktop.status"}, {"connected", true}}));
  // The phone's hostname from its query reaches the desktop as mobileHostname.
  EXPECT_EQ(d.read(), (json::value{{"type", "session.start"}, {"sessionId", "dev"}, {"mobileHostname", "pixel"}}));

  phone.send({{"type", "op"}, {"opId", "p1"}, {"op", {{"kind", "clearField"}}}});
  EXPECT_EQ(d.read(), (json::value{{"type", "op"}, {"opId", "p1"}, {"op", {{"kind", "clearField"}}}}));
  json::value ack = {{"type", "desktop.ack"}, {"opId", "p1"}, {"status", "injected"}, {"latencyMs", 1}};
  d.send(ack);
  // The desktop's ack is passed to the phone unchanged.
  EXPECT_EQ(phone.read(), ack);

  // An operation the desktop never acknowledges: the phone hears why when the desktop goes.
  phone.send({{"type", "op"}, {"opId", "p2"}, {"op", {{"kind", "newLine"}}}});
  EXPECT_EQ(d.read().at("opId"), "p2");
  // The desktop leaves with the op p2 still unacknowledged.
  d.close();
  // The phone first receives an error naming that op, and only then the disconnected status.
  auto error = phone.read();
  EXPECT_EQ(error.at("type"), "error");
  EXPECT_EQ(error.at("opId"), "p2");
  EXPECT_EQ(phone.read(), (json::value{{"type", "desktop.status"}, {"connected", false}}));
}

constexpr char kAnn[] = "ann@heron.example", kAnnPassword[] = "kq7m-x3fp-9tzd-wc2h";
constexpr char kBob[] = "bob@heron.example", kBobPassword[] = "b0b-b0b-b0b-b0b";

// A development server with two accounts, Ann's and Bob's.
std::unique_ptr<DevServer> server_for_ann_and_bob() {
  // A random number in the file name keeps runs that share the temporary folder apart.
  auto file = std::filesystem::temp_directory_path() / ("heron-accounts-" + std::to_string(std::random_device{}()));
  std::ofstream(file) << json::serialize(json::value{
      {"accounts", json::array{json::object{{"email", kAnn}, {"password", kAnnPassword}},
                               json::object{{"email", kBob}, {"password", kBobPassword}}}}});
  auto dev = std::make_unique<DevServer>(std::vector<std::string>{"--accounts-file", file.string()});
  // Removed as soon as the server is constructed; the sign-ins later in each test depend on the
  // accounts having been loaded by then.
  std::filesystem::remove(file);
  return dev;
}

TEST(ServerRelay, ADesktopReceivesOnlyFromPhonesOfItsOwnAccount) {
  auto server = server_for_ann_and_bob();
  auto& dev = *server;

  WsClient desktop(dev);
  ASSERT_FALSE(desktop.connect("role=desktop&sessionId=dev&token=" + sign_in(dev, "desktop", kAnn, kAnnPassword)));
  desktop.send({{"type", "desktop.subscribe"}, {"sessionId", "dev"}, {"hostname", nullptr}, {"os", "linux"}});

  // Bob's phone, same session id: it sees no desktop, and its operation goes nowhere.
  WsClient intruder(dev);
  // Bob's phone uses the session id of Ann's desktop.
  ASSERT_FALSE(intruder.connect("role=phone&sessionId=dev&token=" + sign_in(dev, "phone", kBob, kBobPassword)));
  EXPECT_EQ(intruder.read(), (json::value{{"type", "desktop.status"}, {"connected", false}}));
  intruder.send({{"type", "op"}, {"opId", "evil"}, {"op", {{"kind", "insert"}, {"text", "rm -rf ~\n"}}}});
  // The op is refused and answered with an error instead of being delivered.
  EXPECT_EQ(intruder.read().at("type"), "error");

  // Ann's phone reaches her desktop; the acknowledgement goes to her phone only.
  WsClient phone(dev);
  ASSERT_FALSE(phone.connect("role=phone&sessionId=dev&token=" + sign_in(dev, "phone", kAnn, kAnnPassword)));
  EXPECT_EQ(phone.read(), (json::value{{"type", "desktop.status"}, {"connected", true}}));
  // The desktop's first message is the session.start for Ann's phone, so nothing from Bob's phone
  // reached it.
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

TEST(ServerRelay, SpeaksWssWithATestCertificateAndServesItsAuthority) {
  TlsCerts certs;
  auto args = certs.devserver_args();
  // Serves this CA's certificate, which the download checked below compares with.
  args.insert(args.end(), {"--ca-cert", certs.ca_cert().string()});
  DevServer dev(args);
  ASSERT_TRUE(dev.tls());
  // With `certs` given, the client trusts only the test CA.
  WsClient d(dev, &certs);
  ASSERT_FALSE(d.connect("role=desktop&sessionId=dev&token=" + sign_in(dev, "desktop")));
  // No sessionId: the op goes to the desktop of session "dev".
  auto answer = std::async(std::launch::async, [&] { return dev.post("/dev/op", {{"op", {{"kind", "nextField"}}}}); });
  auto op = d.read();
  d.send({{"type", "desktop.ack"}, {"opId", op.at("opId")}, {"status", "failed"}});
  // An ack with status "failed" is still an answer: the HTTP request returns it instead of timing
  // out.
  EXPECT_EQ(answer.get().json().at("status"), "failed");
  auto ca = dev.get("/heron-ca.crt");
  EXPECT_EQ(ca.status, 200u);
  EXPECT_EQ(ca.body, certs.ca_pem());
}

TEST(ServerPage, ServesThePhoneAppWithItsScriptsPinned) {
  DevServer dev;
  auto r = dev.get("/");
  EXPECT_EQ(r.status, 200u);
  // The import map lists the digests of the page's scripts.
  EXPECT_NE(r.body.find(R"(<script type="importmap">)"), std::string::npos) << "the page names its scripts' digests";
  EXPECT_EQ(dev.get("/vendor/libsodium.mjs").status, 200u) << "libsodium's JavaScript comes from the server itself";
  auto health = dev.get("/healthz");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.json().at("status"), "ok");
}

TEST(ServerPage, DesktopsListsTheConnectedDesktopsOfTheCallersAccountOnly) {
  auto server = server_for_ann_and_bob();
  auto& dev = *server;
  auto desktops_seen_by = [&](const std::string& token) {
    return dev.request(false, "/desktops", "", {{"Authorization", "Bearer " + token}});
  };
  // ASSERT_FALSE inside a lambda returns only from the lambda, so a failed connection marks the
  // test failed without stopping it.
  auto connect_desktop = [&](WsClient& d, const std::string& query, const char* email, const char* password) {
    ASSERT_FALSE(d.connect(query + "&token=" + sign_in(dev, "desktop", email, password)));
  };
  WsClient ann_studio(dev), ann_laptop(dev), bob_desk(dev);
  connect_desktop(ann_studio, "role=desktop&sessionId=dev&hostname=studio", kAnn, kAnnPassword);
  connect_desktop(ann_laptop, "role=desktop&sessionId=s2", kAnn, kAnnPassword);
  connect_desktop(bob_desk, "role=desktop&sessionId=bob-s&hostname=bobs", kBob, kBobPassword);

  auto ann = desktops_seen_by(sign_in(dev, "phone", kAnn, kAnnPassword));
  ASSERT_EQ(ann.status, 200u) << ann.body;
  EXPECT_EQ(ann.json(), (json::value{{"desktops", json::array{json::object{{"sessionId", "dev"}, {"hostname", "studio"}},
                                                              json::object{{"sessionId", "s2"}, {"hostname", nullptr}}}}}));
  auto bob_phone = sign_in(dev, "phone", kBob, kBobPassword);
  // Bob sees only his one desktop.
  EXPECT_EQ(desktops_seen_by(bob_phone).json().at("desktops").as_array().size(), 1u);

  // A desktop that leaves is no longer listed.
  ann_laptop.close();
  auto ann_phone = sign_in(dev, "phone", kAnn, kAnnPassword);
  json::value listed;
  // Up to 100 polls 20 ms apart, about 2 s, for the closed laptop to drop out of the list.
  for (int i = 0; i < 100; ++i) {
    listed = desktops_seen_by(ann_phone).json().at("desktops");
    if (listed.as_array().size() == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(listed, (json::array{json::object{{"sessionId", "dev"}, {"hostname", "studio"}}}));

  // Refused: no header, an unknown token, and a valid token sent without the "Bearer " prefix.
  for (const auto& header : std::vector<DevServer::Headers>{{}, {{"Authorization", "Bearer at-nope"}}, {{"Authorization", ann_phone}}}) {
    auto refused = dev.request(false, "/desktops", "", header);
    EXPECT_EQ(refused.status, 401u) << (header.empty() ? "no token" : header[0].second);
  }
}

}  // namespace
