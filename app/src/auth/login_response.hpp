// The account service's answers to a sign-in and to a token refresh, read from their JSON bodies:
// which token pair they carry, or what went wrong. No I/O here; the calls are in auth_client.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

// An answer body as the service sends it: the pair at the top, or under "response" (LoginInner),
// and a message. Absent and null members are both nullopt.
struct LoginResponse {
  struct Inner {
    std::optional<std::string> access_token, refresh_token;
  };
  std::optional<std::string> access_token, refresh_token, message;
  std::optional<Inner> response;
};

// Strict JSON (no duplicate keys, nothing after the object); a member of the wrong type is an error.
std::expected<LoginResponse, std::string> parse_login_response(std::string_view body);

// The pair a sign-in answer carries: both tokens, non-empty, at the top or else under "response".
std::expected<TokenPair, LoginError> login_tokens(const LoginResponse& r);

// The pair a refresh answer carries: a non-empty access token, with `current` kept as the refresh
// token when the answer brings none.
std::expected<TokenPair, RefreshError> refreshed_tokens(const LoginResponse& r, const std::string& current);

}  // namespace heron
