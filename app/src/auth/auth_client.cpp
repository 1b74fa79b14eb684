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

// LoginResponse, and LoginInner under "response". Absent and null are both nullopt.
struct Inner {
  std::optional<std::string> access_token, refresh_token;
};
struct LoginResponse {
  std::optional<std::string> access_token, refresh_token, message;
  std::optional<Inner> response;
};

bool usable(const std::optional<std::string>& token) { return token && !token->empty(); }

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

// Reads an optional string member; false when it is there with another type.
bool read_string(const bj::object& o, std::string_view key, std::optional<std::string>& out, std::string& error) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) {
    error = "invalid type for \"" + std::string(key) + "\": expected a string or null";
    return false;
  }
  out = std::string(v->as_string());
  return true;
}

std::expected<LoginResponse, std::string> parse_login_response(std::string_view body) {
  auto value = json::parse_strict(body);
  if (!value) return std::unexpected(value.error());
  auto* top = value->if_object();
  if (!top) return std::unexpected(std::string("expected a JSON object"));
  LoginResponse r;
  std::string error;
  if (!read_string(*top, "accessToken", r.access_token, error) ||
      !read_string(*top, "refreshToken", r.refresh_token, error) ||
      !read_string(*top, "message", r.message, error)) {
    return std::unexpected(error);
  }
  if (auto* inner = top->if_contains("response"); inner && !inner->is_null()) {
    auto* obj = inner->if_object();
    if (!obj) return std::unexpected(std::string("invalid type for \"response\": expected an object or null"));
    Inner in;
    if (!read_string(*obj, "accessToken", in.access_token, error) ||
        !read_string(*obj, "refreshToken", in.refresh_token, error)) {
      return std::unexpected(error);
    }
    r.response = std::move(in);
  }
  return r;
}

std::expected<TokenPair, LoginError> login_tokens(const LoginResponse& r) {
  using K = LoginError::Kind;
  if (usable(r.access_token) && usable(r.refresh_token)) return TokenPair{*r.access_token, *r.refresh_token};
  if (!r.response) return std::unexpected(LoginError{K::Server, r.message.value_or("missing tokens")});
  if (!usable(r.response->access_token)) return std::unexpected(LoginError{K::Server, "missing accessToken"});
  if (!usable(r.response->refresh_token)) return std::unexpected(LoginError{K::Server, "missing refreshToken"});
  return TokenPair{*r.response->access_token, *r.response->refresh_token};
}

std::expected<TokenPair, RefreshError> refreshed_tokens(const LoginResponse& r, const std::string& current) {
  if (usable(r.access_token)) {
    return TokenPair{*r.access_token, usable(r.refresh_token) ? *r.refresh_token : current};
  }
  if (r.response && usable(r.response->access_token)) {
    auto& in = *r.response;
    return TokenPair{*in.access_token, usable(in.refresh_token) ? *in.refresh_token : current};
  }
  return std::unexpected(
      RefreshError{RefreshError::Kind::Server, r.message.value_or("missing accessToken in refresh response")});
}

}  // namespace

std::string LoginError::display() const {
  switch (kind) {
    case Kind::Network: return "network: " + message;
    case Kind::InvalidCredentials: return "invalid credentials";
    case Kind::Server: return "server error: " + message;
    case Kind::Storage: return "storage: " + message;
  }
  return message;
}

std::string RefreshError::display() const {
  switch (kind) {
    case Kind::Network: return "network: " + message;
    case Kind::Rejected: return "refresh token rejected (HTTP " + std::to_string(status) + "): " + message;
    case Kind::Server: return "server: " + message;
  }
  return message;
}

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

boost::asio::awaitable<std::expected<void, RefreshError>> refresh_tokens(const Config& cfg, std::string refresh_token,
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
      co_return std::expected<void, RefreshError>{};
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
  co_return std::expected<void, RefreshError>{};
}

}  // namespace heron
