// Several heron-server instances on loopback sharing one PostgreSQL database and one Redis, both
// started by the test: a phone and its desktop on different instances, an instance killed with
// SIGKILL, Redis and PostgreSQL restarted while operations flow, one refresh token presented to
// two instances at once.
#include <signal.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "server_client.hpp"
#include "support/backing_services.hpp"

namespace {

using namespace heron::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kMessageWait = 10s;

struct Backing {
  Postgres pg;
  Redis redis;
};

bool wait_ready(const DevServer& d, std::chrono::seconds limit = 15s) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    try {
      if (d.get("/healthz").status == 200) return true;
    } catch (const std::exception&) {
    }
  }
  return false;
}

std::unique_ptr<DevServer> instance(const Backing& b) {
  auto d = std::make_unique<DevServer>(std::vector<std::string>{"--storage", b.pg.url(), "--redis", b.redis.url()});
  EXPECT_TRUE(wait_ready(*d)) << "the instance never became ready";
  return d;
}

json::value next(WsClient& c, std::string_view who) {
  auto m = c.read_within(kMessageWait);
  EXPECT_TRUE(m) << who << ": no message within 10 s";
  return m ? *m : json::value(nullptr);
}

// Reads whatever comes until the server closes the connection; its close code, 0 when it was not
// closed within 10 s.
std::uint16_t closed_within(WsClient& c) {
  for (auto until = Clock::now() + kMessageWait; Clock::now() < until;) {
    if (!c.read_within(kMessageWait)) return c.close_code();
  }
  return 0;
}

json::value op(std::string_view id, std::string_view text) {
  return {{"type", "op"}, {"opId", id}, {"op", {{"kind", "insert"}, {"text", text}}}};
}

json::value ack(const json::value& op_frame) {
  return {{"type", "desktop.ack"}, {"opId", op_frame.at("opId")}, {"status", "injected"}, {"latencyMs", 2}};
}

std::string desktop_query(const std::string& session, const std::string& token) {
  return "role=desktop&sessionId=" + session + "&os=linux&hostname=box&token=" + token;
}
std::string phone_query(const std::string& session, const std::string& token) {
  return "role=phone&sessionId=" + session + "&hostname=pixel&token=" + token;
}

void subscribe(WsClient& desktop, const std::string& session) {
  desktop.send({{"type", "desktop.subscribe"}, {"sessionId", session}, {"hostname", "box"}, {"os", "linux"}});
}

// Everything a desktop (on `desktop_at`) and a phone (on `phone_at`) of one session receive in a
// short conversation: join, an acknowledged operation, a malformed frame, an operation the desktop
// leaves without acknowledging, and one sent when no desktop is left.
std::vector<std::string> conversation(const DevServer& desktop_at, const DevServer& phone_at, const std::string& session) {
  std::vector<std::string> seen;
  auto note = [&](std::string_view who, const json::value& v) { seen.push_back(std::string(who) + " " + json::serialize(v)); };
  WsClient desktop(desktop_at), phone(phone_at);
  EXPECT_FALSE(desktop.connect(desktop_query(session, sign_in(desktop_at, "desktop"))));
  subscribe(desktop, session);
  EXPECT_FALSE(phone.connect(phone_query(session, sign_in(phone_at, "phone"))));
  note("phone", next(phone, "phone"));
  note("desktop", next(desktop, "desktop"));
  phone.send(op("o1", "hello"));
  auto first = next(desktop, "desktop");
  note("desktop", first);
  desktop.send(ack(first));
  note("phone", next(phone, "phone"));
  phone.send_text("not json");
  note("phone", next(phone, "phone"));
  phone.send(op("o2", "left unacknowledged"));
  note("desktop", next(desktop, "desktop"));
  desktop.close();
  note("phone", next(phone, "phone"));
  note("phone", next(phone, "phone"));
  phone.send(op("o3", "nobody there"));
  note("phone", next(phone, "phone"));
  return seen;
}

TEST(ServerCluster, APhoneAndItsDesktopOnDifferentInstancesSeeWhatOneInstanceShows) {
  DevServer embedded;
  Backing b;
  auto s0 = instance(b), s1 = instance(b), s2 = instance(b);
  struct Case {
    std::string session;
    DevServer& desktop;
    DevServer& phone;
  };
  for (const auto& c : std::vector<Case>{{"one-instance", *s0, *s0},
                                         {"two-instances", *s0, *s1},
                                         {"three-instances", *s2, *s1}}) {
    auto alone = conversation(embedded, embedded, c.session);
    ASSERT_EQ(alone.size(), 9u);
    EXPECT_EQ(conversation(c.desktop, c.phone, c.session), alone) << c.session;
  }
}

TEST(ServerCluster, AcksReachPhonesOnEveryInstanceAndTheLastPhoneLeavingEndsTheSession) {
  Backing b;
  auto s0 = instance(b), s1 = instance(b), s2 = instance(b);
  WsClient desktop(*s0), near(*s1), far(*s2);
  ASSERT_FALSE(desktop.connect(desktop_query("k", sign_in(*s0, "desktop"))));
  subscribe(desktop, "k");
  ASSERT_FALSE(near.connect(phone_query("k", sign_in(*s1, "phone"))));
  EXPECT_EQ(next(near, "near").at("connected"), true);
  EXPECT_EQ(next(desktop, "desktop").at("type"), "session.start");
  ASSERT_FALSE(far.connect(phone_query("k", sign_in(*s2, "phone"))));
  EXPECT_EQ(next(far, "far").at("connected"), true);
  EXPECT_EQ(next(desktop, "desktop").at("type"), "session.start");

  far.send(op("f1", "from afar"));
  auto f1 = next(desktop, "desktop");
  EXPECT_EQ(f1.at("opId"), "f1");
  desktop.send(ack(f1));
  EXPECT_EQ(next(near, "near"), ack(f1)) << "every phone of the session sees the acknowledgement";
  EXPECT_EQ(next(far, "far"), ack(f1));

  near.close();
  far.send(op("f2", "still here"));
  EXPECT_EQ(next(desktop, "desktop").at("opId"), "f2") << "one phone left: no session.end yet";
  far.close();
  EXPECT_EQ(next(desktop, "desktop"), (json::value{{"type", "session.end"}}));
}

// With a desktop and a phone talking through two instances: one operation acknowledged, one in
// flight when the desktop's instance is killed; then the desktop back on `other`.
void killed_and_back(DevServer& desktops_instance, DevServer& other, WsClient& desktop, WsClient& phone,
                     const std::string& desktop_token) {
  phone.send(op("a1", "one"));
  auto a1 = next(desktop, "desktop");
  desktop.send(ack(a1));
  EXPECT_EQ(next(phone, "phone"), ack(a1));
  phone.send(op("a2", "in flight"));
  EXPECT_EQ(next(desktop, "desktop").at("opId"), "a2");

  ASSERT_EQ(::kill(desktops_instance.pid(), SIGKILL), 0);
  const auto killed = Clock::now();
  auto lost = next(phone, "phone");
  EXPECT_EQ(lost.at("type"), "error");
  EXPECT_EQ(lost.at("opId"), "a2") << "the operation in flight gets an error, never silence";
  EXPECT_EQ(next(phone, "phone"), (json::value{{"type", "desktop.status"}, {"connected", false}}));

  std::this_thread::sleep_for(500ms);  // the receiver's first back-off
  WsClient again(other);
  ASSERT_FALSE(again.connect(desktop_query("k", desktop_token)));
  subscribe(again, "k");
  EXPECT_EQ(next(phone, "phone"), (json::value{{"type", "desktop.status"}, {"connected", true}}));
  EXPECT_EQ(next(again, "desktop").at("type"), "session.start");
  phone.send(op("a3", "after"));
  auto a3 = next(again, "desktop");
  EXPECT_EQ(a3.at("opId"), "a3") << "a2 is not sent again";
  again.send(ack(a3));
  EXPECT_EQ(next(phone, "phone"), ack(a3));
  const auto back = Clock::now() - killed;
  EXPECT_LT(back, 10s) << "reachable again after " << std::chrono::duration_cast<std::chrono::milliseconds>(back).count() << " ms";
}

// The desktop's instance dies with an operation in flight, whether it held the session (the desktop
// came first) or the phone's instance did: the phone is told that operation may not have been
// carried out, the desktop reconnects to another instance as the receiver does after its first
// back-off, and is reachable again well within 10 s; the operation in flight is never sent again.
TEST(ServerCluster, AKilledInstancesDesktopIsReachableElsewhereWithinTenSecondsAndNothingRunsTwice) {
  for (bool desktop_first : {true, false}) {
    SCOPED_TRACE(desktop_first ? "the desktop's instance holds the session" : "the phone's instance holds the session");
    Backing b;
    auto s0 = instance(b), s1 = instance(b), s2 = instance(b);
    const auto desktop_token = sign_in(*s1, "desktop");
    WsClient desktop(*s1), phone(*s0);
    if (desktop_first) {
      ASSERT_FALSE(desktop.connect(desktop_query("k", desktop_token)));
      subscribe(desktop, "k");
      ASSERT_FALSE(phone.connect(phone_query("k", sign_in(*s0, "phone"))));
      EXPECT_EQ(next(phone, "phone").at("connected"), true);
    } else {
      ASSERT_FALSE(phone.connect(phone_query("k", sign_in(*s0, "phone"))));
      EXPECT_EQ(next(phone, "phone").at("connected"), false);
      ASSERT_FALSE(desktop.connect(desktop_query("k", desktop_token)));
      EXPECT_EQ(next(phone, "phone").at("connected"), true);
      subscribe(desktop, "k");
    }
    EXPECT_EQ(next(desktop, "desktop").at("type"), "session.start");
    killed_and_back(*s1, *s2, desktop, phone, desktop_token);
  }
}

// Redis goes away while operations flow: the operation in flight gets an error, every connection
// is closed, new ones are refused with 503 while it is away, and everything works again once it
// is back, without anyone restarting the instances.
TEST(ServerCluster, RedisRestartedUnderLoadClosesWithErrorsAndResumesByItself) {
  Backing b;
  auto s0 = instance(b), s1 = instance(b);
  const auto desktop_token = sign_in(*s0, "desktop"), phone_token = sign_in(*s1, "phone");
  WsClient desktop(*s0), phone(*s1);
  ASSERT_FALSE(desktop.connect(desktop_query("k", desktop_token)));
  subscribe(desktop, "k");
  ASSERT_FALSE(phone.connect(phone_query("k", phone_token)));
  EXPECT_EQ(next(phone, "phone").at("connected"), true);
  EXPECT_EQ(next(desktop, "desktop").at("type"), "session.start");
  for (int i = 0; i < 20; ++i) {
    phone.send(op("r" + std::to_string(i), "load"));
    auto o = next(desktop, "desktop");
    desktop.send(ack(o));
    EXPECT_EQ(next(phone, "phone"), ack(o));
  }
  phone.send(op("in-flight", "x"));
  EXPECT_EQ(next(desktop, "desktop").at("opId"), "in-flight");

  b.redis.stop();
  auto lost = next(phone, "phone");
  EXPECT_EQ(lost.at("type"), "error");
  EXPECT_EQ(lost.at("opId"), "in-flight");
  EXPECT_EQ(closed_within(phone), 1001u) << "the phone's connection is closed";
  EXPECT_EQ(closed_within(desktop), 1001u) << "the desktop's connection is closed";
  WsClient refused(*s0);
  EXPECT_EQ(refused.connect(desktop_query("k", desktop_token)), websocket::error::upgrade_declined);
  EXPECT_EQ(refused.upgrade.result_int(), 503u);
  EXPECT_EQ(s1->get("/healthz").status, 503u);

  b.redis.start();
  ASSERT_TRUE(wait_ready(*s0) && wait_ready(*s1)) << "the instances did not come back by themselves";
  WsClient desktop2(*s0), phone2(*s1);
  ASSERT_FALSE(desktop2.connect(desktop_query("k", desktop_token)));
  subscribe(desktop2, "k");
  ASSERT_FALSE(phone2.connect(phone_query("k", phone_token)));
  EXPECT_EQ(next(phone2, "phone").at("connected"), true);
  EXPECT_EQ(next(desktop2, "desktop").at("type"), "session.start");
  phone2.send(op("after", "y"));
  auto after = next(desktop2, "desktop");
  EXPECT_EQ(after.at("opId"), "after") << "nothing from before the restart is sent again";
  desktop2.send(ack(after));
  EXPECT_EQ(next(phone2, "phone"), ack(after));
}

// PostgreSQL goes away: connections already open keep working (routing needs only Redis), what
// needs the database is refused with 503 and says so, and it all works again once it is back.
TEST(ServerCluster, PostgresRestartedUnderLoadRefusesClearlyAndResumesByItself) {
  Backing b;
  auto s0 = instance(b), s1 = instance(b);
  const auto desktop_token = sign_in(*s0, "desktop");
  WsClient desktop(*s0), phone(*s1);
  ASSERT_FALSE(desktop.connect(desktop_query("k", desktop_token)));
  subscribe(desktop, "k");
  ASSERT_FALSE(phone.connect(phone_query("k", sign_in(*s1, "phone"))));
  EXPECT_EQ(next(phone, "phone").at("connected"), true);
  EXPECT_EQ(next(desktop, "desktop").at("type"), "session.start");

  b.pg.stop();
  for (int i = 0; i < 10; ++i) {
    phone.send(op("p" + std::to_string(i), "load"));
    auto o = next(desktop, "desktop");
    desktop.send(ack(o));
    EXPECT_EQ(next(phone, "phone"), ack(o)) << "open connections do not need the database";
  }
  auto login = s1->post("/login", {{"email", kDemo}, {"password", kDemoPassword}, {"deviceType", "desktop"}});
  EXPECT_EQ(login.status, 503u);
  EXPECT_NE(login.body.find("database is unavailable"), std::string::npos) << login.body;
  WsClient late(*s0);
  EXPECT_EQ(late.connect(desktop_query("k2", desktop_token)), websocket::error::upgrade_declined);
  EXPECT_EQ(late.upgrade.result_int(), 503u);

  b.pg.start();
  unsigned status = 0;
  for (auto until = Clock::now() + 15s; Clock::now() < until && status != 200; std::this_thread::sleep_for(200ms)) {
    status = s1->post("/login", {{"email", kDemo}, {"password", kDemoPassword}, {"deviceType", "desktop"}}).status;
  }
  EXPECT_EQ(status, 200u) << "sign-ins work again without restarting the instance";
  WsClient back(*s0);
  EXPECT_FALSE(back.connect(desktop_query("k2", desktop_token))) << "the token from before is still valid";
}

// Exactly one of two simultaneous presentations wins; the other counts as reuse (a copied token),
// which signs the device out: the winner's new pair stops working too.
TEST(ServerCluster, OneRefreshTokenPresentedToTwoInstancesAtOnceRotatesOnce) {
  Backing b;
  auto s0 = instance(b), s1 = instance(b);
  auto login = s0->post("/login", {{"email", kDemo}, {"password", kDemoPassword}, {"deviceType", "desktop"}});
  ASSERT_EQ(login.status, 200u);
  const json::value body = {{"refreshToken", login.json().at("refreshToken")}};
  auto at0 = std::async(std::launch::async, [&] { return s0->post("/auth/refresh", body); });
  auto at1 = std::async(std::launch::async, [&] { return s1->post("/auth/refresh", body); });
  auto r0 = at0.get(), r1 = at1.get();
  ASSERT_EQ((r0.status == 200) + (r1.status == 200), 1) << r0.body << " / " << r1.body;
  auto& winner = r0.status == 200 ? r0 : r1;
  auto& loser = r0.status == 200 ? r1 : r0;
  EXPECT_EQ(loser.status, 401u);
  EXPECT_NE(loser.body.find("already used"), std::string::npos) << loser.body;
  WsClient with_new(*s1);
  EXPECT_EQ(with_new.connect(desktop_query("k", std::string(winner.json().at("accessToken").as_string()))),
            websocket::error::upgrade_declined);
  EXPECT_EQ(with_new.upgrade.result_int(), 401u);
}

}  // namespace
