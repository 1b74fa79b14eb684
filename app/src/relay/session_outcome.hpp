// How one relay session ended: the only thing the supervisor learns from it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace heron {

struct SessionOutcome {
  enum class Kind : std::uint8_t {
    Clean,         // the relay closed the connection, the stream ended, or we ended it on request
    AuthRejected,  // the upgrade was answered with HTTP 401 or 403
    Failure,       // any other way the session failed; `error` says how
  };
  Kind kind;
  std::string error;  // display text, only for Failure
  // Whether the connection got past the upgrade: the relay accepted the token it was given.
  bool upgraded = false;

  static SessionOutcome clean() { return {Kind::Clean, {}}; }
  static SessionOutcome auth_rejected() { return {Kind::AuthRejected, {}}; }
  static SessionOutcome failure(std::string text) { return {Kind::Failure, std::move(text)}; }
  // How the session ended; whether it got that far is a fact about its connection, asked apart.
  bool operator==(const SessionOutcome& o) const { return kind == o.kind && error == o.error; }
};

}  // namespace heron
