#include "auth/auth_client.hpp"

#include <boost/json.hpp>
#include <optional>

#include "auth/credential_file.hpp"
#include "auth/http_client.hpp"
#include "lib/log.hpp"
#include "lib/strict_json.hpp"
#include "lib/text.hpp"

namespace heron {
namespace {

namespace bj = boost::json;

constexpr std::string_view kLoginPath = "/login";
constexpr std::string_view kRefreshPath = "/auth/refresh";
constexpr std::string_view kDeviceType = "desktop";
constexpr std::size_t kRejectedExcerptChars = 160;

std::string endpoint_url(std::string_view api_base, std::string_view path) {
  while (api_base.ends_with('/')) api_base.remove_suffix(1);
  return std::string(api_base) + std::string(path);
}

HttpHeaders account_headers(const Config& cfg) {
  return {{"app-version", cfg.app_version}, {"request-type", cfg.request_type}};
}

HttpTimeouts timeouts(const HttpLimits& limits) { return {limits.connect, limits.response}; }

// "HTTP 500 <body>", the body decoded leniently.
std::string unexpected_status(const HttpReply& r) {
  return "HTTP " + std::to_string(r.status) + " " + text::utf8_lossy(r.body);
}

bool success(unsigned status) { return status >= 200 && status <= 299; }
bool refused(unsigned status) { return status == 401 || status == 403; }

}  // namespace

boost::asio::awaitable<std::expected<TokenPair, LoginError>> login(const Config& cfg, std::string email,
                                                                   std::string password, HttpLimits limits) {
  using K = LoginError::Kind;
  auto url = endpoint_url(cfg.api_base, kLoginPath);
  log::info(log::kAuth, "login.request", {{"target", "auth"}, {"url", url}, {"email", email}});
  bj::object body;
  body["email"] = email;
  body["password"] = password;
  body["deviceType"] = kDeviceType;
  auto reply = co_await post_json(url, account_headers(cfg), json::write_compact(body), timeouts(limits));
  if (!reply) co_return std::unexpected(LoginError{K::Network, reply.error()});
  if (refused(reply->status)) co_return std::unexpected(LoginError{K::InvalidCredentials, {}});
  if (!success(reply->status)) co_return std::unexpected(LoginError{K::Server, unexpected_status(*reply)});
  auto parsed = parse_login_response(reply->body);
  if (!parsed) co_return std::unexpected(LoginError{K::Server, "parse: " + parsed.error()});
  co_return login_tokens(*parsed);
}

boost::asio::awaitable<std::expected<Refreshed, RefreshError>> refresh_tokens(const Config& cfg, std::string refresh_token,
                                                                         std::string email, SharedAuth auth,
                                                                         HttpLimits limits) {
  using K = RefreshError::Kind;
  auto url = endpoint_url(cfg.api_base, kRefreshPath);
  log::info(log::kAuth, "refresh.request", {{"target", "auth"}, {"url", url}});
  bj::object body;
  body["refreshToken"] = refresh_token;
  auto reply = co_await post_json(url, account_headers(cfg), json::write_compact(body), timeouts(limits));
  if (!reply) co_return std::unexpected(RefreshError{K::Network, reply.error()});
  if (refused(reply->status)) {
    auto excerpt = std::string(text::utf8_prefix(text::utf8_lossy(reply->body), kRejectedExcerptChars));
    co_return std::unexpected(RefreshError{K::Rejected, std::move(excerpt), static_cast<std::uint16_t>(reply->status)});
  }
  if (!success(reply->status)) co_return std::unexpected(RefreshError{K::Server, unexpected_status(*reply)});
  auto parsed = parse_login_response(reply->body);
  if (!parsed) co_return std::unexpected(RefreshError{K::Server, "parse: " + parsed.error()});
  auto tokens = refreshed_tokens(*parsed, refresh_token);
  if (!tokens) co_return std::unexpected(tokens.error());

  {
    // No co_await below while the writers' lock is held.
    auto writer = auth->lock_writers();
    // Only the credentials this refresh started from may be replaced: after a sign-out, or a
    // sign-in that brought another pair, the answer is stale and neither file nor memory take it.
    if (auth->read().refresh_token != refresh_token) {
      log::info(log::kAuth, "refresh.discarded (credentials changed meanwhile)", {{"target", "auth"}});
      co_return Refreshed::Discarded;
    }
    if (auto saved = save_stored_auth({tokens->access_token, tokens->refresh_token, email}); !saved) {
      log::warn(log::kAuth, "refresh.save_failed",
                {{"target", "auth"}, {"error", LoginError{LoginError::Kind::Storage, saved.error()}.display()}});
    }
    auth->update([&](Credentials& c) {
      c.access_token = tokens->access_token;
      c.refresh_token = tokens->refresh_token;
      if (!email.empty()) c.email = email;
    });
  }
  co_return Refreshed::Applied;
}

}  // namespace heron
