// The two calls to the account service: sign in with email and password, and exchange a refresh
// token for a new token pair. Both POST compact JSON under the configured API base.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "auth/auth_state.hpp"
#include "lib/config.hpp"

namespace heron {

struct LoginError {
  enum class Kind : std::uint8_t { Network, InvalidCredentials, Server, Storage };
  Kind kind;
  std::string message;  // empty for InvalidCredentials

  // "network: …", "invalid credentials", "server error: …", "storage: …".
  std::string display() const;
};

struct RefreshError {
  enum class Kind : std::uint8_t { Network, Rejected, Server };
  Kind kind;
  std::string message;       // for Rejected: the body excerpt (at most 160 characters)
  std::uint16_t status = 0;  // for Rejected: 401 or 403

  // "network: …", "refresh token rejected (HTTP 401): …", "server: …".
  std::string display() const;
  // Rejected is terminal (the service refused the refresh token); the others are worth a retry.
  bool terminal() const { return kind == Kind::Rejected; }
};

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
  bool operator==(const TokenPair&) const = default;
};

// Time limits of one account call; running out of time is a Network error. Tests shorten them.
struct HttpLimits {
  std::chrono::milliseconds connect{10'000};   // name resolution, TCP connect and TLS handshake
  std::chrono::milliseconds response{20'000};  // sending the request and reading the whole answer
};

// POST {api_base}/login. Neither saves nor touches AuthState.
boost::asio::awaitable<std::expected<TokenPair, LoginError>> login(const Config& cfg, std::string email,
                                                                   std::string password, HttpLimits limits = {});

// POST {api_base}/auth/refresh with the held refresh token. On success the new pair has been saved
// (a failed save is only logged) and written into `auth`, with `email` written back when not empty;
// unless `auth` no longer holds `refresh_token` by then (a sign-out or a sign-in came in between):
// then the answer is dropped, file and memory stay as they are, and the result is still success.
boost::asio::awaitable<std::expected<void, RefreshError>> refresh_tokens(const Config& cfg,
                                                                         std::string refresh_token,
                                                                         std::string email, SharedAuth auth,
                                                                         HttpLimits limits = {});

}  // namespace heron
