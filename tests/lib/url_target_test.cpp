// Where a URL points for our two clients (the account calls over http(s), the relay over ws(s)).
#include "lib/url_target.hpp"

#include <gtest/gtest.h>

#include <string>

namespace heron {
namespace {

TEST(UrlTarget, HostPortHostHeaderAndRequestTarget) {
  struct Case {
    std::string url;
    bool tls;
    std::string host, port, host_header, path_query;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8787", false, "127.0.0.1", "8787", "127.0.0.1:8787", "/"},
      {"https://heron.example/api/", true, "heron.example", "443", "heron.example", "/api/"},
      {"HTTPS://heron.example?x=1&y", true, "heron.example", "443", "heron.example", "/?x=1&y"},
      {"http://[::1]:9/a%20b?q", false, "::1", "9", "[::1]:9", "/a%20b?q"},
      {"http://heron.example/p#fragment", false, "heron.example", "80", "heron.example", "/p"},
  };
  for (const auto& c : cases) {
    auto t = url_target(c.url, "http", "https");
    ASSERT_TRUE(t) << c.url << ": " << t.error();
    EXPECT_EQ(t->tls, c.tls) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->host_header, c.host_header) << c.url;
    EXPECT_EQ(t->path_query, c.path_query) << c.url;
  }
  auto ws = url_target("wss://relay.example/ws?sessionId=a", "ws", "wss");
  ASSERT_TRUE(ws);
  EXPECT_TRUE(ws->tls);
  EXPECT_EQ(ws->port, "443");
  EXPECT_EQ(ws->path_query, "/ws?sessionId=a");
}

TEST(UrlTarget, RefusalsNameWhatIsWrong) {
  struct Case {
    std::string url;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"not a url", "invalid URL: "},
      {"ftp://127.0.0.1:1", "unsupported URL scheme: ftp"},
      {"ws://127.0.0.1/ws", "unsupported URL scheme: ws"},
      {"http:///nohost", "invalid URL: no host"},
  };
  for (const auto& c : cases) {
    auto t = url_target(c.url, "http", "https");
    ASSERT_FALSE(t) << c.url;
    EXPECT_TRUE(t.error().starts_with(c.error_prefix)) << c.url << ": " << t.error();
  }
}

}  // namespace
}  // namespace heron
