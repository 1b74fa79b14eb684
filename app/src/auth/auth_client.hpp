// The two calls to the account service: sign in with email and password, and exchange a refresh
// token for a new token pair. Both POST compact JSON under the configured API base; neither saves
// anything or touches the held credentials (the account store applies their answers).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "auth/http_client.hpp"
#include "auth/login_response.hpp"
#include "lib/config.hpp"

namespace heron {

// POST {api_base}/login: the pair the service gives for this email and password.
boost::asio::awaitable<std::expected<TokenPair, LoginError>> login(const Config& cfg, std::string email,
                                                                   std::string password, HttpLimits limits);

// POST {api_base}/auth/refresh: the new pair for `refresh_token` (which it keeps when the answer
// brings no refresh token).
boost::asio::awaitable<std::expected<TokenPair, RefreshError>> refresh_tokens(const Config& cfg,
                                                                            std::string refresh_token,
                                                                            HttpLimits limits);

}  // namespace heron
