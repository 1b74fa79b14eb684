// Sign-in, refresh and token checks over the store: how tokens are made, how long they live, and
// what a refresh does. Password checks are the caller's (they take a tenth of a second each and
// run on the hashing threads).
#pragma once

#include <chrono>
#include <string>

#include "storage/store.hpp"

namespace heron::server {

struct TokenPair {
  std::string access;
  std::string refresh;
};

struct TokenLifetimes {
  // Access tokens are opaque and stored (as digests): a revoked device is refused at once, and no
  // signing key has to be kept and rotated. Fifteen minutes bounds what a leaked one is worth; a
  // receiver refreshes only when the relay refuses it, so this costs one refresh per reconnect.
  std::chrono::seconds access{15 * 60};
  // A refresh token lives 30 days from its issue, and each refresh issues a new one: a desktop that
  // connects at least once a month stays signed in.
  std::chrono::seconds refresh{30 * 24 * 3600};
};

UnixTime unix_now();

class Accounts {
 public:
  Accounts(Store& store, TokenLifetimes lifetimes) : store_(store), lifetimes_(lifetimes) {}

  Store& store() { return store_; }

  // A new device of the account and its first token pair.
  Stored<TokenPair> sign_in(std::int64_t account_id, DeviceKind kind);

  struct Refreshed {
    Rotation::Kind kind = Rotation::Kind::Unknown;
    TokenOwner owner;  // Rotated, Reused
    TokenPair tokens;  // Rotated
  };
  // Presents a refresh token: a current one is rotated, a used-up one revokes its device.
  Stored<Refreshed> refresh(const std::string& refresh_token);

  // The owner of a current access token.
  Stored<std::optional<TokenOwner>> authenticate(const std::string& access_token);

 private:
  struct Minted {
    TokenPair tokens;
    TokenRecord access, refresh;
  };
  Minted mint(UnixTime now) const;

  Store& store_;
  TokenLifetimes lifetimes_;
};

}  // namespace heron::server
