// The two calls to the account service: sign in with email and password, and exchange a refresh
// token for a new token pair. Both POST compact JSON under the configured API base.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "auth/auth_state.hpp"
#include "auth/login_response.hpp"
#include "lib/config.hpp"

namespace heron {

// Time limits of one account call; running out of time is a Network error. Tests shorten them.
struct HttpLimits {
  std::chrono::milliseconds connect{10'000};   // name resolution, TCP connect and TLS handshake
  std::chrono::milliseconds response{20'000};  // sending the request and reading the whole answer
};

// POST {api_base}/login. Neither saves nor touches AuthState.
boost::asio::awaitable<std::expected<TokenPair, LoginError>> login(const Config& cfg, std::string email,
                                                                   std::string password, HttpLimits limits = {});

// What became of a refresh the service answered with a new pair.
enum class Refreshed : std::uint8_t {
  Applied,    // saved and in AuthState
  Discarded,  // the credentials changed meanwhile (a sign-out, another sign-in): nothing was applied
};

// POST {api_base}/auth/refresh with the held refresh token. Applied: the new pair has been saved
// (a failed save is only logged) and written into `auth`, with `email` written back when not empty.
// Discarded: `auth` no longer held `refresh_token` by then, so file and memory stay as they are.
boost::asio::awaitable<std::expected<Refreshed, RefreshError>> refresh_tokens(const Config& cfg,
                                                                         std::string refresh_token,
                                                                         std::string email, SharedAuth auth,
                                                                         HttpLimits limits = {});

}  // namespace heron
