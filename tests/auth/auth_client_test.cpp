// login and refresh_tokens over real sockets: against the development server (with canned answers
// where the case needs them) and a tiny raw responder for bodies that are not valid UTF-8.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <set>
#include <thread>

#include "account/account_store.hpp"
#include "auth/auth_client.hpp"
#include "auth/credential_file.hpp"
#include "lib/text.hpp"
#include "lib/tls.hpp"
#include "support/devserver.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"
#include "support/tls_certs.hpp"

namespace heron {
namespace {

namespace bj = boost::json;
using test::DevServer;
using test::run_sync;

// The development server accepts these credentials when it is started without an accounts file.
constexpr const char* kEmail = "demo@heron.example";
constexpr const char* kPassword = "heron-demo";
// Short limits keep the time-out cases quick; the other cases finish long before them.
constexpr HttpLimits kQuick{std::chrono::milliseconds(400), std::chrono::milliseconds(400)};

// Only the API base varies between tests. "410" and "account" come back as the app-version and
// request-type headers.
Config config_for(std::string api_base) {
  return Config{"ws://127.0.0.1:1/ws", std::move(api_base), "dev", "410", "account"};
}

// Accepts connections on 127.0.0.1 and answers each request with the same raw bytes, or, with an
// empty answer, reads what comes and never says anything.
class RawResponder {
 public:
  // Binding port 0 lets the OS pick a free port, which url() reads back. The accept loop runs on
  // the responder's own io_context thread.
  explicit RawResponder(std::string answer) : answer_(std::move(answer)) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping the context drops any coroutine still waiting, including a connection the silent
  // responder never answers, so the join returns.
  ~RawResponder() {
    io_.stop();
    thread_.join();
  }
  std::string url(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      // Each connection is served by its own coroutine, so a stalled client does not block the
      // next accept.
      auto socket = std::make_shared<asio::ip::tcp::socket>(co_await acceptor_.async_accept(asio::use_awaitable));
      asio::co_spawn(io_, answer(socket), asio::detached);
    }
  }
  // Collects the request until the head and Content-Length bytes of body have arrived, then writes
  // the canned answer once and closes. With an empty answer it only reads, until the client closes
  // or the context stops.
  asio::awaitable<void> answer(std::shared_ptr<asio::ip::tcp::socket> socket) {
    std::string request;
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await socket->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      request.append(buf, n);
      // The account calls send small bodies: the head's end plus the body is all there is to wait for.
      auto head_end = request.find("\r\n\r\n");
      if (answer_.empty() || head_end == std::string::npos) continue;
      auto cl = request.find("Content-Length: ");
      // 16 is the length of "Content-Length: ", and stoul reads the digits and stops at the line's
      // end.
      auto length = std::stoul(request.substr(cl + 16));
      // The body bytes received are the size minus head_end minus the 4-byte separator. For
      // example, with the head ending at 120 and a 77-byte body, 201 bytes must have arrived.
      if (request.size() - head_end - 4 < length) continue;
      co_await asio::async_write(*socket, asio::buffer(answer_), asio::as_tuple(asio::use_awaitable));
      socket->close();
      co_return;
    }
  }

  std::string answer_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

// The reason phrase is a single X, and the body goes out byte for byte, so it may hold any bytes,
// valid UTF-8 or not.
std::string raw_http(unsigned status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

class AuthClient : public ::testing::Test {
 protected:
  std::expected<TokenPair, LoginError> login_at(const std::string& api_base, std::string email = kEmail,
                                                std::string password = kPassword, HttpLimits limits = {}) {
    return run_sync(rt, login(config_for(api_base), std::move(email), std::move(password), limits));
  }
  // Like the supervisor's: the refresh starts from the refresh token the account store holds (and
  // the email, when one is given), and the store applies the answer.
  std::expected<Applied, RefreshError> refresh_at(const std::string& api_base, std::string refresh_token,
                                                  std::string email = kEmail, HttpLimits limits = {}) {
    // Puts the given refresh token, and a non-empty email, into the account store; an empty email
    // leaves the held one in place.
    auth->load([&](Credentials& c) {
      c.refresh_token = refresh_token;
      if (!email.empty()) c.email = email;
    });
    return run_sync(rt, refresh_account(config_for(api_base), auth, auth->snapshot(), limits));
  }
  // The login error's display text, or "ok a/r" for a success.
  std::string login_text(const std::string& api_base, HttpLimits limits = {}) {
    auto r = login_at(api_base, kEmail, kPassword, limits);
    return r ? "ok " + r->access_token + "/" + r->refresh_token : r.error().display();
  }

  Runtime rt;
  test::TempHome home;
  SharedAccount auth = std::make_shared<AccountStore>();
};

TEST_F(AuthClient, LoginSendsOneRequestWithExactlyTheDescribedHeadersUnderAnyTrailingSlashes) {
  DevServer dev;
  // The base URL with no, one and three trailing slashes must all reach /login.
  for (std::string slashes : {"", "/", "///"}) {
    auto tokens = login_at(dev.http_url(slashes), "demo@heron.example", kPassword);
    ASSERT_TRUE(tokens) << tokens.error().display();
    EXPECT_TRUE(tokens->access_token.starts_with("at-"));
    EXPECT_TRUE(tokens->refresh_token.starts_with("rt-"));
  }
  auto requests = dev.state().at("requests").as_array();
  // One recorded request per login, with no retries or extra calls.
  ASSERT_EQ(requests.size(), 3u);
  for (auto& r : requests) {
    EXPECT_EQ(r.at("method"), "POST");
    EXPECT_EQ(r.at("path"), "/login") << "exactly one slash before login";
    EXPECT_EQ(r.at("body"), R"({"email":"demo@heron.example","password":"heron-demo","deviceType":"desktop"})");
    std::map<std::string, std::string> headers;
    for (auto& h : r.at("headers").as_array()) {
      headers[std::string(h.at(0).as_string())] = std::string(h.at(1).as_string());
    }
    // No headers beyond these five. 77 is the byte length of the body checked above.
    EXPECT_EQ(headers, (std::map<std::string, std::string>{
                           {"Host", "127.0.0.1:" + std::to_string(dev.port())},
                           {"app-version", "410"},
                           {"request-type", "account"},
                           {"Content-Type", "application/json"},
                           {"Content-Length", "77"}}));
  }
}

TEST_F(AuthClient, LoginAnswersMapToTheirDisplayTexts) {
  DevServer dev;
  struct Case {
    unsigned status;
    std::string body, expected;
  };
  // 401 and 403 mean invalid credentials whatever the body. On 200, tokens under "response" win
  // over top-level ones, a message without tokens becomes the error, and an empty token counts as
  // missing. A duplicate key or a non-object is a parse error.
  const std::vector<Case> cases = {
      {401, R"({"accessToken":"a","refreshToken":"r"})", "invalid credentials"},
      {403, "no", "invalid credentials"},
      {500, "database on fire", "server error: HTTP 500 database on fire"},
      {502, "", "server error: HTTP 502 "},
      {200, R"({"response":{"accessToken":"na","refreshToken":"nr"}})", "ok na/nr"},
      {200, R"({"accessToken":"ta","response":{"accessToken":"na","refreshToken":"nr"}})", "ok na/nr"},
      {200, R"({"accessToken":"ta","refreshToken":"tr","response":{"accessToken":1}})",
       "server error: parse: invalid type for \"accessToken\": expected a string or null"},
      {200, R"({"accessToken":"ta","refreshToken":"tr","message":null,"extra":[1]})", "ok ta/tr"},
      {200, R"({"message":"account locked"})", "server error: account locked"},
      {200, R"({"accessToken":"ta","response":null})", "server error: missing tokens"},
      {200, "{}", "server error: missing tokens"},
      {200, R"({"response":{"accessToken":"na","refreshToken":""}})", "server error: missing refreshToken"},
      {200, R"({"response":{"refreshToken":"nr"},"message":"m"})", "server error: missing accessToken"},
      {200, R"({"accessToken":"a","accessToken":"b","refreshToken":"r"})", "server error: parse: "},
      {200, "", "server error: parse: "},
      {200, "[]", "server error: parse: expected a JSON object"},
  };
  for (const auto& c : cases) {
    // Sets the login answer for this case.
    dev.fail("login", c.status, c.body);
    auto text = login_text(dev.http_url());
    // Parser messages vary, so for parse errors only the prefix and the presence of further text
    // are checked.
    if (c.expected.ends_with("parse: ")) {
      EXPECT_TRUE(text.starts_with(c.expected) && text.size() > c.expected.size()) << c.body << " → " << text;
    } else {
      EXPECT_EQ(text, c.expected) << c.status << " " << c.body;
    }
  }
}

TEST_F(AuthClient, RefreshAnswersAreTerminalOnlyWhenTheTokenIsRefused) {
  DevServer dev;
  struct Case {
    unsigned status;
    std::string body, expected;
    bool terminal;
  };
  // Only 401 and 403 refuse the token. Server errors, rate limiting and unusable 200 answers are
  // not terminal.
  const std::vector<Case> cases = {
      {401, "expired", "refresh token rejected (HTTP 401): expired", true},
      {403, "", "refresh token rejected (HTTP 403): ", true},
      {500, "boom", "server: HTTP 500 boom", false},
      {502, "bad gateway", "server: HTTP 502 bad gateway", false},
      {429, "slow down", "server: HTTP 429 slow down", false},
      {200, R"({"message":"try later"})", "server: try later", false},
      {200, "{}", "server: missing accessToken in refresh response", false},
      {200, R"({"refreshToken":"only"})", "server: missing accessToken in refresh response", false},
  };
  for (const auto& c : cases) {
    dev.fail("refresh", c.status, c.body);
    auto r = refresh_at(dev.http_url(), "rt-old");
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().display(), c.expected);
    EXPECT_EQ(r.error().terminal(), c.terminal) << c.expected;
  }
  // refresh_at never sets an access token, so holding none means no failed case applied an answer.
  EXPECT_FALSE(auth->read().access_token) << "a failed refresh leaves the held credentials alone";
  EXPECT_FALSE(std::filesystem::exists(home.auth_json())) << "and the file";
}

TEST_F(AuthClient, RefreshKeepsTheCurrentRefreshTokenWhenNoneComesBack) {
  DevServer dev;
  struct Case {
    std::string body;
    StoredAuth expected;
  };
  // An absent or empty refreshToken keeps rt-old, and tokens wrapped in "response" are read the
  // same as top-level ones.
  const std::vector<Case> cases = {
      {R"({"accessToken":"a2"})", {"a2", "rt-old", kEmail}},
      {R"({"accessToken":"a2","refreshToken":""})", {"a2", "rt-old", kEmail}},
      {R"({"accessToken":"a2","refreshToken":"r2"})", {"a2", "r2", kEmail}},
      {R"({"response":{"accessToken":"a3"}})", {"a3", "rt-old", kEmail}},
      {R"({"response":{"accessToken":"a3","refreshToken":"r3"}})", {"a3", "r3", kEmail}},
  };
  for (const auto& c : cases) {
    dev.fail("refresh", 200, c.body);
    auto r = refresh_at(dev.http_url(), "rt-old");
    ASSERT_TRUE(r) << r.error().display();
    // Memory and file are both checked to hold the same three values.
    EXPECT_EQ(load_stored_auth(), c.expected) << c.body;
    auto creds = auth->read();
    EXPECT_EQ(creds.access_token, c.expected.access_token);
    EXPECT_EQ(creds.refresh_token, c.expected.refresh_token);
    EXPECT_EQ(creds.email, kEmail);
  }
}

TEST_F(AuthClient, RefreshAgainstTheServerRenewsBothTokensAndAnEmptyEmailKeepsTheHeldOne) {
  DevServer dev;
  auto first = login_at(dev.http_url());
  ASSERT_TRUE(first);
  // The held email is set before the refresh. The refresh below is given an empty email, so it
  // must keep this one.
  auth->load([](Credentials& c) { c.email = "kept@heron.example"; });
  auto r = refresh_at(dev.http_url(), first->refresh_token, "");
  ASSERT_TRUE(r) << r.error().display();
  auto creds = auth->read();
  EXPECT_NE(creds.access_token, first->access_token);
  EXPECT_NE(creds.refresh_token, first->refresh_token);
  EXPECT_EQ(creds.email, "kept@heron.example");
  EXPECT_EQ(load_stored_auth(), (StoredAuth{*creds.access_token, *creds.refresh_token, "kept@heron.example"}));
  // Request 0 is the login and request 1 is the refresh, whose body carries only the refresh
  // token.
  auto request = dev.state().at("requests").at(1);
  EXPECT_EQ(request.at("path"), "/auth/refresh");
  EXPECT_EQ(request.at("body").as_string(), R"({"refreshToken":")" + first->refresh_token + R"("})");
}

TEST_F(AuthClient, RefreshStillSucceedsWhenTheSaveFails) {
  DevServer dev;
  dev.fail("refresh", 200, R"({"accessToken":"a2","refreshToken":"r2"})");
  test::LogCapture logs;
  ::unsetenv("HOME");  // TempHome puts it back
  ASSERT_TRUE(refresh_at(dev.http_url(), "rt-old"));
  EXPECT_EQ(auth->read().access_token, "a2");
  auto warn = logs.matching("refresh.save_failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("WARN"), std::string::npos) << warn[0];
  EXPECT_NE(warn[0].find("error=\"storage: no home dir\""), std::string::npos) << warn[0];
}

TEST_F(AuthClient, RejectedExcerptIsTheFirst160CharactersAndNeverSplitsOne) {
  DevServer dev;
  struct Case {
    std::string body, excerpt;
  };
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // The cases count characters, not bytes. The 2-byte é, the 3-byte € and the 4-byte emoji each
  // count as one character and are kept whole when they fall inside the first 160. A 160-character
  // body comes back unchanged.
  const std::vector<Case> cases = {
      {repeat("a", 200), repeat("a", 160)},
      {repeat("a", 159) + "é" + repeat("b", 40), repeat("a", 159) + "é"},
      {repeat("€", 170), repeat("€", 160)},
      {repeat("a", 158) + "😀😀" + "tail", repeat("a", 158) + "😀😀"},
      {repeat("x", 160), repeat("x", 160)},
  };
  for (const auto& c : cases) {
    dev.fail("refresh", 401, c.body);
    auto r = refresh_at(dev.http_url(), "rt-old");
    ASSERT_FALSE(r);
    // A 401 is the Rejected kind, whose message is the excerpt alone, without the display prefix.
    EXPECT_EQ(r.error().kind, RefreshError::Kind::Rejected);
    EXPECT_EQ(r.error().message, c.excerpt);
  }
}

TEST_F(AuthClient, InvalidUtf8InBodiesBecomesReplacementCharacters) {
  // Two stray bytes, and a sequence cut off at the end of the body.
  const std::string bad = "bad \xff\xfe end \xe2\x82";
  // Each stray byte becomes one replacement character, and the cut-off sequence becomes just one.
  const std::string shown = "bad \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD";
  {
    RawResponder server(raw_http(500, bad));
    EXPECT_EQ(login_text(server.url()), "server error: HTTP 500 " + shown);
    // The refresh's server error shows the same cleaned text.
    auto r = refresh_at(server.url(), "rt");
    EXPECT_EQ(r.error().display(), "server: HTTP 500 " + shown);
  }
  {
    RawResponder server(raw_http(401, bad));
    EXPECT_EQ(refresh_at(server.url(), "rt").error().display(), "refresh token rejected (HTTP 401): " + shown);
  }
}

TEST_F(AuthClient, TransportFailuresAreNetworkErrors) {
  DevServer dev;
  // With an empty answer this responder never replies, so a TLS handshake against it runs into the
  // time limit.
  RawResponder silent("");
  // An answer far larger than any account answer is not buffered to its end.
  RawResponder huge(raw_http(200, std::string(std::size_t{3} << 20, 'a')));
  // A closed port: bind one, then let it go.
  std::string closed_port;
  {
    RawResponder gone("x");
    closed_port = gone.url();
  }
  struct Case {
    std::string api_base, expected_prefix;
  };
  // The server's next login hangs once, so the first case hits the 400 ms response limit.
  dev.post("/dev/fail", {{"endpoint", "login"}, {"hang", true}, {"times", 1}});
  const std::vector<Case> cases = {
      {dev.http_url(), "network: response: timed out"},
      {silent.url("https"), "network: tls: timed out"},
      {closed_port, "network: connect: "},
      {huge.url(), "network: read: body limit exceeded"},
      {"ftp://127.0.0.1:1", "network: unsupported URL scheme: ftp"},
      {"not a url", "network: invalid URL"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto text = login_text(c.api_base, kQuick);
    EXPECT_TRUE(text.starts_with(c.expected_prefix)) << c.api_base << " → " << text;
    // With 400 ms limits, every case must end well within ten seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "time limits apply";
  }
  // A transport failure on refresh is a Network error and is not terminal.
  auto r = run_sync(rt, refresh_tokens(config_for(closed_port), "rt", kQuick));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RefreshError::Kind::Network);
  EXPECT_FALSE(r.error().terminal());
}

TEST_F(AuthClient, HeaderValuesThatCannotBeSentAreNetworkErrors) {
  DevServer dev;
  auto cfg = config_for(dev.http_url());
  // A CR LF in the value would start a new header line, and the client refuses to send it.
  cfg.app_version = "4\r\nX-Injected: 1";
  auto r = run_sync(rt, login(cfg, kEmail, kPassword, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "network: invalid value for header app-version");
  EXPECT_TRUE(dev.state().at("requests").as_array().empty()) << "nothing is sent";
}

TEST_F(AuthClient, HttpsUsesTheCompiledInPathWithTheTestRootAndChecksTheName) {
  test::TlsCerts certs;
  DevServer right(certs.devserver_args());
  DevServer other(certs.devserver_args(/*other_host=*/true));
  // Both servers use certificates from the test CA, which is not trusted before set_extra_root.
  EXPECT_TRUE(login_text(right.http_url()).starts_with("network: tls: ")) << "the test CA is not trusted yet";

  ASSERT_TRUE(tls::set_extra_root(certs.ca_pem()));
  EXPECT_TRUE(login_text(right.http_url()).starts_with("ok at-"));
  // The same server reached as localhost is accepted too.
  EXPECT_TRUE(login_text("https://localhost:" + std::to_string(right.port())).starts_with("ok at-"));
  // The other server's certificate comes from the same CA but for another host name, so the name
  // check refuses it.
  auto refused = login_text(other.http_url());
  EXPECT_TRUE(refused.starts_with("network: tls: ")) << refused;
  ASSERT_TRUE(tls::set_extra_root(""));
}

TEST_F(AuthClient, LogsTheRequestsWithoutSecrets) {
  DevServer dev;
  test::LogCapture logs;
  auto tokens = login_at(dev.http_url("/"));
  ASSERT_TRUE(tokens);
  ASSERT_TRUE(refresh_at(dev.http_url(), tokens->refresh_token));
  auto url = dev.http_url();
  // Trims each captured line so that lines compare exactly.
  auto from_level = [](std::vector<std::string> lines) {
    for (auto& l : lines) l = std::string(text::trim_ascii(l));
    return lines;
  };
  // The login line carries the URL and the email; the refresh line carries only the URL.
  EXPECT_EQ(from_level(logs.matching("login.request")),
            std::vector<std::string>{"INFO heron_receiver_lib::auth: login.request target=\"auth\" url=\"" + url +
                                     "/login\" email=\"demo@heron.example\""});
  EXPECT_EQ(from_level(logs.matching("refresh.request")),
            std::vector<std::string>{"INFO heron_receiver_lib::auth: refresh.request target=\"auth\" url=\"" + url +
                                     "/auth/refresh\""});
  // No captured line, at any level, contains the password or the refresh token.
  for (auto& line : logs.lines()) {
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    EXPECT_EQ(line.find(tokens->refresh_token), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace heron
