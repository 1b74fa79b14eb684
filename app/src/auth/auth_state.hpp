// The in-memory credentials shared by every thread. Signed in means an access token is held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace heron {

struct Credentials {
  std::optional<std::string> email;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
};

// One reader-writer lock around Credentials. Holders only copy values in or out: read() returns a
// copy, update() runs a short function under the write lock. No I/O ever happens under the lock.
//
// The writers that also change the credential file (sign-in, refresh, sign-out) first take the
// writers' lock and hold it across their decision, the file work and the memory update, so that
// file and memory change as one step: a sign-in or refresh that has decided to apply its result
// cannot interleave with a sign-out. Readers never take it; it is always taken before, never
// inside, the reader-writer lock.
class AuthState {
 public:
  Credentials read() const {
    std::shared_lock lock(mutex_);
    return creds_;
  }
  bool signed_in() const {
    std::shared_lock lock(mutex_);
    return creds_.access_token.has_value();
  }
  std::optional<std::string> email() const {
    std::shared_lock lock(mutex_);
    return creds_.email;
  }
  template <class F>
  void update(F&& f) {
    std::unique_lock lock(mutex_);
    f(creds_);
  }

  [[nodiscard]] std::unique_lock<std::mutex> lock_writers() { return std::unique_lock(writers_); }

  // Drops both tokens and keeps the email. True when a token was held: then this was a sign-out,
  // and sign_outs() counts it.
  bool drop_tokens() {
    std::unique_lock lock(mutex_);
    bool held = creds_.access_token.has_value() || creds_.refresh_token.has_value();
    creds_.access_token.reset();
    creds_.refresh_token.reset();
    if (held) ++sign_outs_;
    return held;
  }
  // How many sign-outs dropped tokens so far; a sign-in started before one must not apply.
  std::uint64_t sign_outs() const {
    std::shared_lock lock(mutex_);
    return sign_outs_;
  }

 private:
  mutable std::shared_mutex mutex_;
  Credentials creds_;
  std::uint64_t sign_outs_ = 0;
  std::mutex writers_;
};

using SharedAuth = std::shared_ptr<AuthState>;

}  // namespace heron
