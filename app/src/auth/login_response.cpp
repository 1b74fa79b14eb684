#include "auth/login_response.hpp"

#include <boost/json.hpp>

#include "lib/strict_json.hpp"

namespace heron {
namespace {

namespace bj = boost::json;

bool usable(const std::optional<std::string>& token) { return token && !token->empty(); }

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

}  // namespace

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
    LoginResponse::Inner in;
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

}  // namespace heron
