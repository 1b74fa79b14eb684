// What heron-server refuses when it serves a network: requests from other sites or for other host
// names, guessing, too many connections, oversized frames, the scripting without its secret; and
// that it keeps accepting at its descriptor limit, keeps its state across a restart and says
// goodbye to its clients when stopped. Each on loopback against the real program.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "command.hpp"
#include "server_client.hpp"

namespace {

using namespace heron::test;

// The password is handed to the administration command on standard input, so it never appears
// among the command's arguments.
constexpr char kAnn[] = "ann@heron.example";
constexpr char kAnnPassword[] = "kq7m-x3fp-9tzd-wc2h";

// A state folder with Ann's account, made with the administration command as an operator would.
struct ServedState {
  // Declared before the constructor's body runs, so the folder exists when the account is added,
  // and it is removed when the test's `ServedState` goes away.
  StateDir dir;
  ServedState() {
    // `run_server_command` appends the backing-service settings because the first argument is
    // "user"; the trailing newline ends the password line the command reads from standard input.
    auto r = run_server_command({"user", "add", kAnn, "--state-dir", dir.path.string()}, std::string(kAnnPassword) + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // The state folder's arguments come first and `more` is appended after them, so each test adds
  // only the flags it is about.
  ServerLaunch launch(std::vector<std::string> more = {}) const {
    auto args = dir.args();
    args.insert(args.end(), more.begin(), more.end());
    return {args, "serve"};
  }
};

// Defaults to Ann's right password; the guessing test passes a wrong one to produce failures.
json::value login_body(std::string_view password = kAnnPassword) {
  return {{"email", kAnn}, {"password", password}, {"deviceType", "desktop"}};
}

// Retries `attempt` (which returns an error code) for a few seconds until it succeeds.
template <class F>
bool eventually_ok(F attempt) {
  // 50 tries with 100 ms between them allow about 5 s; `attempt` signals success by returning an
  // empty (false) error code.
  for (int i = 0; i < 50; ++i) {
    if (!attempt()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Processor time the process has used, from /proc/PID/stat.
std::chrono::milliseconds cpu_time(pid_t pid) {
  // The process's stat line reads "pid (comm) state ppid ...", with utime and stime as its 14th
  // and 15th fields, counted in clock ticks.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Searching from the last ')' skips the command name even when it holds spaces or parentheses;
  // the +2 steps over ") " to the state field.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  // Discards the 11 fields from state up to and including cmajflt, so the next two reads land on
  // utime and stime.
  for (int i = 0; i < 11; ++i) fields >> skip;
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  // Ticks become milliseconds: with utime 30 and stime 20 at 100 ticks per second, (30 + 20) *
  // 1000 / 100 gives 500 ms.
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

TEST(ServerProtections, RequestsFromOtherSitesOrForOtherHostNamesAreRefused) {
  ServedState state;
  DevServer server(state.launch());
  // Built from the port the server actually got, so the "own origin" case matches whatever port
  // was chosen at launch.
  const std::string own = "http://127.0.0.1:" + std::to_string(server.port());
  auto body = json::serialize(login_body());
  struct Case {
    std::string name;
    DevServer::Headers headers;
    unsigned status;
  };
  for (const auto& c : std::vector<Case>{
           {"no Origin (the receiver)", {}, 200},
           {"own origin (the phone page)", {{"Origin", own}}, 200},
           {"another site", {{"Origin", "https://evil.example"}}, 403},
           {"the null origin", {{"Origin", "null"}}, 403},
           {"another port of this host", {{"Origin", "http://127.0.0.1:1"}}, 403},
           {"a rebound host name", {{"Host", "evil.example:" + std::to_string(server.port())}}, 421},
       }) {
    auto r = server.request(true, "/login", body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
  // The same Origin check is made on the WebSocket upgrade, with a valid phone token, so the
  // refusal comes from the origin alone.
  auto token = sign_in(server, "phone", kAnn, kAnnPassword);
  WsClient foreign(server), own_page(server);
  EXPECT_EQ(foreign.connect("role=phone&sessionId=dev&token=" + token, {{"Origin", "https://evil.example"}}),
            websocket::error::upgrade_declined);
  EXPECT_EQ(foreign.upgrade.result_int(), 403u);
  // An empty error code means the upgrade succeeded.
  EXPECT_FALSE(own_page.connect("role=phone&sessionId=dev&token=" + token, {{"Origin", own}}));
}

TEST(ServerProtections, GuessingIsSlowedPerAddressAndPerAccount) {
  ServedState state;
  // 127.0.0.1 is a trusted proxy here, so X-Forwarded-For stands for clients at other addresses.
  DevServer server(state.launch({"--trusted-proxies", "127.0.0.1", "--failures-before-throttle", "2"}));
  // Every login in the first part carries the wrong password, so each one counts as a failure.
  auto body = json::serialize(login_body("guess"));
  auto from = [](std::string address) { return DevServer::Headers{{"X-Forwarded-For", std::move(address)}}; };
  // One address guessing Ann's password: two free failures, then each failure makes it wait.
  EXPECT_EQ(server.request(true, "/login", body, from("203.0.113.1")).status, 401u);
  // The third failure is the first one past the two free ones; from here on this address must
  // wait.
  EXPECT_EQ(server.request(true, "/login", body, from("203.0.113.1")).status, 401u);
  EXPECT_EQ(server.request(true, "/login", body, from("203.0.113.1")).status, 401u);
  auto early = server.request(true, "/login", json::serialize(login_body()), from("203.0.113.1"));
  EXPECT_EQ(early.status, 429u) << "refused before the password is looked at";
  // The account is throttled for every address now; another account from elsewhere is not.
  EXPECT_EQ(server.request(true, "/login", json::serialize(login_body()), from("198.51.100.7")).status, 429u);
  // This account was never added to the state folder, so the answer is the ordinary 401 rather
  // than 429: the new address and the other account carry no throttle.
  EXPECT_EQ(server.request(true, "/login", R"({"email":"bob@heron.example","password":"x","deviceType":"desktop"})",
                           from("198.51.100.7")).status, 401u);
  // Token guessing on the relay and on refresh, from one address.
  for (int i = 0; i < 3; ++i) {
    WsClient guess(server);
    EXPECT_EQ(guess.connect("role=desktop&sessionId=dev&token=at-guess" + std::to_string(i)), websocket::error::upgrade_declined);
    EXPECT_EQ(guess.upgrade.result_int(), 401u) << i;
  }
  WsClient throttled(server);
  // After three failed token guesses from one address the fourth upgrade is refused before its
  // token is checked.
  EXPECT_EQ(throttled.connect("role=desktop&sessionId=dev&token=at-guess"), websocket::error::upgrade_declined);
  EXPECT_EQ(throttled.upgrade.result_int(), 429u);
  // The refresh endpoint shares that throttle: its very first guess from this address is already
  // refused.
  EXPECT_EQ(server.post("/auth/refresh", {{"refreshToken", "rt-guess"}}).status, 429u);
  // Waiting 1.1 s lets the imposed wait run out, so the same guess is judged on its merits again
  // and gets 401.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(server.post("/auth/refresh", {{"refreshToken", "rt-guess"}}).status, 401u) << "after the pause";
}

TEST(ServerProtections, ConnectionsPerAddressAreCappedAndOversizedFramesEndTheConnection) {
  ServedState state;
  DevServer server(state.launch({"--connections-per-address", "3", "--max-message-bytes", "2048"}));
  auto token = sign_in(server, "desktop", kAnn, kAnnPassword);
  // Without this pause the sign-in's HTTP connection could still count against the cap of 3.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the sign-in's connection has ended
  WsClient a(server), b(server);
  ASSERT_FALSE(a.connect("role=desktop&sessionId=dev&token=" + token));
  ASSERT_FALSE(b.connect("role=desktop&sessionId=dev&token=" + token));
  asio::io_context io;
  asio::ip::tcp::socket third(io), fourth(io);
  // Two WebSockets plus this raw socket make the three allowed connections from 127.0.0.1.
  third.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  fourth.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  char c;
  boost::system::error_code ec;
  // Nothing is sent, so the only way this read can end early is with the server closing the
  // connection.
  fourth.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof) << "the fourth connection from one address is closed at once";

  // 4096 bytes is twice the 2048-byte message limit set at launch.
  b.send_text(std::string(4096, 'x'));
  b.read_until_closed();
  EXPECT_EQ(b.close_code(), websocket::close_code::too_big) << "a frame over the limit ends the connection";
}

TEST(ServerProtections, TheAcceptLoopWaitsAtTheDescriptorLimitAndRecovers) {
  ServedState state;
  // The third field of `ServerLaunch` caps the server at 48 file descriptors; the per-address cap
  // is raised to 1000 so it cannot be what stops 80 loopback connections.
  DevServer server(ServerLaunch{state.launch({"--connections-per-address", "1000", "--request-time", "60"}).args,
                                "serve", /*file_limit=*/48});
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> idle;
  // 80 idle connections are more than 48 descriptors can hold, so the server runs out of
  // descriptors while accepting.
  for (int i = 0; i < 80; ++i) {
    idle.emplace_back(io);
    idle.back().connect({asio::ip::make_address("127.0.0.1"), server.port()});
  }
  // Gives the server time to reach the limit before the measurement starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto before = cpu_time(server.pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto spent = cpu_time(server.pid()) - before;
  // 500 ms out of a 2 s window leaves room for normal work; an accept loop that keeps retrying
  // would use close to the whole 2 s.
  EXPECT_LT(spent, std::chrono::milliseconds(500)) << "the accept loop spins while out of descriptors";
  for (auto& s : idle) s.close();
  idle.clear();
  // Once descriptors are free again, a new client is served.
  HttpResult health;
  // Up to 50 tries; a failed connection throws and waits 100 ms before the next try, while
  // descriptors are being freed.
  for (int i = 0; i < 50 && health.status != 200; ++i) {
    try {
      health = server.get("/healthz");
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_EQ(health.status, 200u);
}

TEST(ServerProtections, TheScriptingNeedsItsSecretAndIsNotServedByAServer) {
  {
    DevServer dev;
    // A wrong secret is refused with 403 even in the development mode, where the scripting
    // endpoints exist.
    EXPECT_EQ(dev.request(false, "/dev/state", {}, {{"X-Heron-Dev-Secret", "wrong"}}).status, 403u);
    EXPECT_EQ(dev.request(true, "/dev/op", R"({"op":{"kind":"clearField"}})", {{"X-Heron-Dev-Secret", ""}}).status, 403u);
    // The helper's own request without extra headers is accepted, so the 403s above come from the
    // secret headers alone.
    EXPECT_EQ(dev.get("/dev/state").status, 200u);
  }
  ServedState state;
  DevServer server(state.launch());
  // In "serve" mode the scripting paths are not routed at all and answer 404, even with a
  // well-formed body.
  for (auto path : {"/dev/state", "/dev/op", "/dev/expire"}) EXPECT_EQ(server.post(path, json::object{}).status, 404u) << path;
}

TEST(ServerProtections, RefusesToStartWhereItWouldBeUnsafe) {
  StateDir dir;
  // Passing this list replaces the whole environment, so no inherited HERON_DEV_SECRET can make
  // the first case start.
  std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  std::vector<std::string> with_secret{"PATH=/usr/bin:/bin", "HERON_DEV_SECRET=0123456789abcdef0123"};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    const std::vector<std::string>* env;
    std::string says;
  };
  for (const auto& c : std::vector<Case>{
           {"dev without its secret", {"dev", "--port", "0"}, &env, "HERON_DEV_SECRET"},
           {"dev beyond loopback", {"dev", "--port", "0", "--listen", "0.0.0.0"}, &with_secret, "loopback only"},
           {"plain HTTP on the network", {"serve", "--port", "0", "--listen", "0.0.0.0", "--state-dir", dir.path.string()},
            &env, "tls_cert"},
       }) {
    // These arguments start with neither "user", "device" nor "status", so no backing-service
    // settings are appended.
    auto r = run_server_command(c.args, {}, c.env);
    // Exit status 2 is expected for each refusal, and standard error has to name what is missing
    // or not allowed.
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
  }
}

TEST(ServerProtections, ARestartKeepsAccountsAndTokensAndStoppingClosesEveryConnection) {
  ServedState state;
  json::value tokens;
  {
    DevServer server(state.launch());
    tokens = server.post("/login", login_body()).json();
    WsClient desktop(server);
    ASSERT_FALSE(desktop.connect("role=desktop&sessionId=dev&token=" + std::string(tokens.at("accessToken").as_string())));
    ::kill(server.pid(), SIGTERM);
    // Beast reports `closed` only when a close frame arrived; a connection that is simply dropped
    // ends with a different error.
    EXPECT_EQ(desktop.read_until_closed(), websocket::error::closed) << "a close frame, not a dropped connection";
  }
  // A second server on the same state folder; the tokens were issued by the first one.
  DevServer again(state.launch());
  WsClient desktop(again);
  EXPECT_FALSE(desktop.connect("role=desktop&sessionId=dev&token=" + std::string(tokens.at("accessToken").as_string())));
  // The refresh token from before the restart is still accepted, so refresh tokens live in the
  // state folder too.
  auto refreshed = again.post("/auth/refresh", {{"refreshToken", tokens.at("refreshToken")}});
  EXPECT_EQ(refreshed.status, 200u) << refreshed.body;
}

TEST(ServerTls, SighupReadsTheCertificateAgainForNewConnections) {
  TlsCerts certs;
  StateDir dir;
  // Serving the certificate of another host at first, as before a renewal.
  auto wrong = certs.devserver_args(/*other_host=*/true), right = certs.devserver_args();
  const auto cert = dir.path / "tls.pem", key = dir.path / "tls.key";
  // Indexes 1 and 3 are the certificate and key paths within `devserver_args`; copying them lets
  // the test swap the files in place later.
  std::filesystem::copy_file(wrong[1], cert);
  std::filesystem::copy_file(wrong[3], key);
  auto args = dir.args();
  args.insert(args.end(), {"--tls-cert", cert.string(), "--tls-key", key.string()});
  DevServer server(ServerLaunch{args, "serve"});
  auto handshake = [&] {
    asio::io_context io;
    auto ctx = *heron::tls::make_client_context(certs.ca_pem());
    beast::ssl_stream<beast::tcp_stream> stream(io, *ctx);
    beast::get_lowest_layer(stream).connect({asio::ip::make_address("127.0.0.1"), server.port()});
    EXPECT_TRUE(heron::tls::verify_server(stream, "127.0.0.1"));
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::client, ec);
    return ec;
  };
  // `handshake` returns the error code, so true here means the handshake failed, which is expected
  // before the renewal.
  EXPECT_TRUE(handshake()) << "the other host's certificate was accepted";
  // The same paths are overwritten, because the server keeps reading the files it was started
  // with.
  std::filesystem::copy_file(right[1], cert, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(right[3], key, std::filesystem::copy_options::overwrite_existing);
  ::kill(server.pid(), SIGHUP);
  // Each try opens a new connection and succeeds only once the server serves the renewed
  // certificate, within about 5 s.
  EXPECT_TRUE(eventually_ok(handshake)) << "the renewed certificate is not served after SIGHUP";
}

}  // namespace
