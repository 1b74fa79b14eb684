/*
 * Issues and checks opaque tokens over the store. mint draws an access and a refresh token and
 * pairs each token's digest with an absolute expiry taken from the configured lifetimes. sign_in
 * and refresh pass those digests to the store, and authenticate looks a presented token up by its
 * digest.
 */
#include "accounts.hpp"

#include "crypto.hpp"

namespace heron::server {

UnixTime unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Accounts::Minted Accounts::mint(UnixTime now) const {
  Minted m;
  // The prefixes only make a token recognisable in a bug report; the 256 random bits are the secret.
  m.tokens = {"at-" + new_token(), "rt-" + new_token()};
  // With the default 900 s, a token minted at Unix time 1000 expires at 1900.
  m.access = {token_digest(m.tokens.access), now + lifetimes_.access.count()};
  m.refresh = {token_digest(m.tokens.refresh), now + lifetimes_.refresh.count()};
  return m;
}

Stored<TokenPair> Accounts::sign_in(std::int64_t account_id, DeviceKind kind) {
  const auto now = unix_now();
  auto m = mint(now);
  if (auto r = store_.add_device(account_id, kind, m.access, m.refresh, now); !r) return std::unexpected(r.error());
  return m.tokens;
}

Stored<Accounts::Refreshed> Accounts::refresh(const std::string& refresh_token) {
  const auto now = unix_now();
  auto m = mint(now);
  auto r = store_.rotate_refresh(token_digest(refresh_token), m.access, m.refresh, now);
  if (!r) return std::unexpected(r.error());
  Refreshed out{r->kind, r->owner, {}};
  // Fresh tokens are returned only on Rotated; for Reused or Unknown they stay empty.
  if (r->kind == Rotation::Kind::Rotated) out.tokens = std::move(m.tokens);
  return out;
}

Stored<std::optional<TokenOwner>> Accounts::authenticate(const std::string& access_token) {
  return store_.access_owner(token_digest(access_token), unix_now());
}

}  // namespace heron::server
