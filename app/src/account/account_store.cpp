#include "account/account_store.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "auth/credential_file.hpp"
#include "lib/async.hpp"
#include "lib/log.hpp"

namespace heron {
namespace {

StoredAuth record_of(const Credentials& c) {
  return {c.access_token.value_or(""), c.refresh_token.value_or(""), c.email.value_or("")};
}

}  // namespace

AccountSnapshot AccountStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return {state_.creds, state_.generation};
}

AccountStore::State AccountStore::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

asio::strand<asio::any_io_executor> AccountStore::strand_for(const asio::any_io_executor& ex) {
  std::lock_guard lock(mutex_);
  if (!strand_) strand_.emplace(asio::make_strand(ex));
  return *strand_;
}

template <class R, class Job>
asio::awaitable<std::optional<R>> AccountStore::on_strand(Job job) {
  auto ex = co_await asio::this_coro::executor;
  auto strand = strand_for(ex);
  auto [result, outcome] = make_oneshot<R>(strand);
  asio::post(strand, [job = std::move(job), result = std::move(result)]() mutable { result.send(job()); });
  co_return co_await outcome.receive();
}

template <class Valid>
std::expected<Applied, std::string> AccountStore::save_and_publish(const Credentials& creds, bool must_save,
                                                                   Valid valid) {
  for (;;) {
    const State seen = state();
    if (!valid(seen)) return Applied::Superseded;
    auto saved = save_stored_auth(record_of(creds));
    {
      std::lock_guard lock(mutex_);
      if (state_.generation == seen.generation) {
        const bool removal_overlapped =
            state_.removals_begun != seen.removals_begun || state_.removals_begun != state_.removals_done;
        if (!removal_overlapped) {
          if (!saved && must_save) return std::unexpected(saved.error());
          state_.creds = creds;
          ++state_.generation;
          if (!saved) {
            log::warn(log::kAuth, "refresh.save_failed",
                      {{"target", "auth"}, {"error", LoginError{LoginError::Kind::Storage, saved.error()}.display()}});
          }
          return Applied::Yes;
        }
        // A sign-out found nobody signed in and removed the file around our save: save again.
        continue;
      }
    }
    // A sign-out came in during the save. What was just saved must not outlive it.
    clear_stored_auth();
    return Applied::Superseded;
  }
}

asio::awaitable<std::expected<Applied, std::string>> AccountStore::sign_in(std::uint64_t started_at, TokenPair tokens,
                                                                           std::string email) {
  Credentials creds{std::move(email), std::move(tokens.access_token), std::move(tokens.refresh_token)};
  // Named before the co_await: GCC 12 destroys a temporary of a co_await's full expression twice.
  auto job = [self = shared_from_this(), creds = std::move(creds), started_at] {
    // Only a sign-out cancels a sign-in: its user no longer wants these credentials.
    return self->save_and_publish(creds, true, [started_at](const State& s) { return s.signed_out_at <= started_at; });
  };
  auto done = co_await on_strand<std::expected<Applied, std::string>>(std::move(job));
  co_return done.value_or(Applied::Superseded);
}

asio::awaitable<Applied> AccountStore::refresh(std::uint64_t decided_on, TokenPair tokens) {
  auto job = [self = shared_from_this(), tokens = std::move(tokens), decided_on] {
    Credentials creds = self->state().creds;
    creds.access_token = tokens.access_token;
    creds.refresh_token = tokens.refresh_token;
    // Only the credentials this refresh started from may be replaced: after a sign-out, or a
    // sign-in that brought another pair, the answer is stale.
    auto applied =
        self->save_and_publish(creds, false, [decided_on](const State& s) { return s.generation == decided_on; });
    return applied.value_or(Applied::Superseded);
  };
  auto done = co_await on_strand<Applied>(std::move(job));
  const Applied applied = done.value_or(Applied::Superseded);
  if (applied == Applied::Superseded) {
    log::info(log::kAuth, "refresh.discarded (credentials changed meanwhile)", {{"target", "auth"}});
  }
  co_return applied;
}

asio::awaitable<std::expected<Applied, RefreshError>> refresh_account(const Config& cfg, SharedAccount store,
                                                                     AccountSnapshot decided, HttpLimits limits) {
  std::string refresh_token = decided.creds.refresh_token.value_or("");
  auto tokens = co_await refresh_tokens(cfg, std::move(refresh_token), limits);
  if (!tokens) co_return std::unexpected(tokens.error());
  co_return co_await store->refresh(decided.generation, std::move(*tokens));
}

bool AccountStore::sign_out(std::optional<std::uint64_t> decided_on) {
  bool held = false;
  {
    std::lock_guard lock(mutex_);
    if (decided_on && *decided_on != state_.generation) {
      log::debug(log::kAuth, "auth.clear_skipped, the credentials changed since the decision");
      return false;
    }
    held = state_.creds.access_token.has_value() || state_.creds.refresh_token.has_value();
    state_.creds.access_token.reset();
    state_.creds.refresh_token.reset();
    if (held) state_.signed_out_at = ++state_.generation;
    ++state_.removals_begun;
  }
  clear_stored_auth();
  std::lock_guard lock(mutex_);
  ++state_.removals_done;
  return held;
}

}  // namespace heron
