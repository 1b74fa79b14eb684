/*
 * Checks how build_relay_url appends role, sessionId, os, token and hostname, in that order, after
 * any existing query. It also checks that values are form-encoded and that URLs without a scheme
 * are rejected. The remaining tests cover how redact_relay_url strips every token pair, including
 * configured and percent-encoded names, and appends a single marker when a token is held, keeping
 * any fragment after it.
 */
#include <gtest/gtest.h>

#include "protocol/protocol.hpp"
#include "relay/relay_url.hpp"

namespace heron {
namespace {

Config config(std::string url, std::string session = "dev") {
  return Config{std::move(url), "https://api.example", std::move(session), "410", "account"};
}

std::string os() { return std::string(platform_os()); }

TEST(RelayUrl, AppendsThePairsAfterTheExistingQueryInFixedOrder) {
  auto url = build_relay_url(config("wss://relay.example/ws?v=2"), "tok", "mac mini");
  ASSERT_TRUE(url) << url.error();
  // The existing v=2 stays in front, and the space in the hostname is encoded as a plus sign.
  EXPECT_EQ(*url, "wss://relay.example/ws?v=2&role=desktop&sessionId=dev&os=" + os() + "&token=tok&hostname=mac+mini");
}

TEST(RelayUrl, OptionalPairsAndEncoding) {
  struct Case {
    std::string base, session;
    std::optional<std::string> token, host;
    std::string expected_query;
  } cases[] = {
      {"ws://127.0.0.1:8787/ws", "dev", std::nullopt, std::nullopt, "?role=desktop&sessionId=dev&os=" + os()},
      {"ws://127.0.0.1:8787/ws", "", "", "h", "?role=desktop&sessionId=&os=" + os() + "&hostname=h"},
      {"ws://h/ws?", "s", "a+b/c=d&e", std::nullopt, "?role=desktop&sessionId=s&os=" + os() + "&token=a%2Bb%2Fc%3Dd%26e"},
      {"ws://h/ws", "*-._~ é", std::nullopt, std::nullopt, "?role=desktop&sessionId=*-._%7E+%C3%A9&os=" + os()},
  };
  for (const auto& c : cases) {
    auto url = build_relay_url(config(c.base, c.session), c.token, c.host);
    ASSERT_TRUE(url) << c.base;
    auto base = c.base.substr(0, c.base.find('?'));
    EXPECT_EQ(*url, base + c.expected_query) << c.base;
  }
}

TEST(RelayUrl, RelativeOrEmptyUrlIsAnError) {
  // Each of these lacks a scheme and authority.
  for (const char* bad : {"", "/ws", "relay.example/ws", "wss//x"}) {
    auto url = build_relay_url(config(bad), std::nullopt, std::nullopt);
    EXPECT_FALSE(url) << bad;
  }
}

TEST(RelayUrl, RedactionRemovesEveryTokenPairAndAppendsOneMarker) {
  struct Case {
    std::string url;
    bool token_held;
    std::string logged;
  } cases[] = {
      {"wss://r/ws?role=desktop&token=secret&hostname=h", true, "wss://r/ws?role=desktop&hostname=h&token=%3Credacted%3E"},
      {"wss://r/ws?token=cfg&role=desktop&token=secret", true, "wss://r/ws?role=desktop&token=%3Credacted%3E"},
      {"wss://r/ws?to%6Ben=x&role=desktop", true, "wss://r/ws?role=desktop&token=%3Credacted%3E"},
      {"wss://r/ws?role=desktop", true, "wss://r/ws?role=desktop&token=%3Credacted%3E"},  // empty token held
      {"wss://r/ws?role=desktop&tokens=1", false, "wss://r/ws?role=desktop&tokens=1"},
      {"wss://r/ws?role=desktop&token=x#frag", true, "wss://r/ws?role=desktop&token=%3Credacted%3E#frag"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_relay_url(c.url, c.token_held), c.logged) << c.url;
}

TEST(RelayUrl, ConfiguredTokenIsKeptInTheRealUrlButNeverLogged) {
  auto url = build_relay_url(config("wss://r/ws?token=cfg"), "mine", std::nullopt);
  ASSERT_TRUE(url);
  // The configured token=cfg stays first in the real URL, ahead of the user's own token.
  EXPECT_EQ(*url, "wss://r/ws?token=cfg&role=desktop&sessionId=dev&os=" + os() + "&token=mine");
  auto logged = redact_relay_url(*url, true);
  EXPECT_EQ(logged, "wss://r/ws?role=desktop&sessionId=dev&os=" + os() + "&token=%3Credacted%3E");
  EXPECT_EQ(logged.find("mine"), std::string::npos);
  EXPECT_EQ(logged.find("cfg"), std::string::npos);
}

}  // namespace
}  // namespace heron
