#include "auth/auth_client.hpp"

#include <boost/json.hpp>
#include <optional>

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
  auto reply = co_await post_json(url, account_headers(cfg), json::write_compact(body), limits);
  if (!reply) co_return std::unexpected(LoginError{K::Network, reply.error()});
  if (refused(reply->status)) co_return std::unexpected(LoginError{K::InvalidCredentials, {}});
  if (!success(reply->status)) co_return std::unexpected(LoginError{K::Server, unexpected_status(*reply)});
  auto parsed = parse_login_response(reply->body);
  if (!parsed) co_return std::unexpected(LoginError{K::Server, "parse: " + parsed.error()});
  co_return login_tokens(*parsed);
}

boost::asio::awaitable<std::expected<TokenPair, RefreshError>> refresh_tokens(const Config& cfg,
                                                                            std::string refresh_token,
                                                                            HttpLimits limits) {
  using K = RefreshError::Kind;
  auto url = endpoint_url(cfg.api_base, kRefreshPath);
  log::info(log::kAuth, "refresh.request", {{"target", "auth"}, {"url", url}});
  bj::object body;
  body["refreshToken"] = refresh_token;
  auto reply = co_await post_json(url, account_headers(cfg), json::write_compact(body), limits);
  if (!reply) co_return std::unexpected(RefreshError{K::Network, reply.error()});
  if (refused(reply->status)) {
    auto excerpt = std::string(text::utf8_prefix(text::utf8_lossy(reply->body), kRejectedExcerptChars));
    co_return std::unexpected(RefreshError{K::Rejected, std::move(excerpt), static_cast<std::uint16_t>(reply->status)});
  }
  if (!success(reply->status)) co_return std::unexpected(RefreshError{K::Server, unexpected_status(*reply)});
  auto parsed = parse_login_response(reply->body);
  if (!parsed) co_return std::unexpected(RefreshError{K::Server, "parse: " + parsed.error()});
  co_return refreshed_tokens(*parsed, refresh_token);
}

}  // namespace heron
