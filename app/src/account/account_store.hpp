// The one owner of the credentials: what is held in memory, the credential file that keeps it
// across restarts, and the three transitions between them (sign in, refresh, sign out).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth/auth_client.hpp"
#include "auth/login_response.hpp"
#include "lib/config.hpp"

namespace heron {

struct Credentials {
  std::optional<std::string> email;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
};

// The credentials and the generation they belong to. Every change of the credentials makes a new
// generation, so "has anything changed since I decided?" is one comparison.
struct AccountSnapshot {
  Credentials creds;
  std::uint64_t generation = 0;
};

// What became of a sign-in or a refresh whose answer came back from the service.
enum class Applied : std::uint8_t {
  Yes,         // saved and held
  Superseded,  // the state it was decided on is gone (a sign-out, another pair): nothing was applied
};

// Signed in means an access token is held. Readers copy a snapshot out under a lock held only for
// the copy. Sign-in and refresh run on the store's strand, one at a time, each checking its
// condition, saving the file and then publishing the new state if no sign-out came in meanwhile;
// a sign-out never waits for them: it takes effect in memory at once and removes the file itself,
// and a sign-in or refresh that finds a sign-out landed during its save removes what it saved. No
// lock is held across file work.
class AccountStore : public std::enable_shared_from_this<AccountStore> {
 public:
  // Always owned by a shared_ptr. Transitions run on one strand, made from the executor of the
  // first one (the runtime's).
  AccountStore() = default;
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;

  AccountSnapshot snapshot() const;
  Credentials read() const { return snapshot().creds; }
  bool signed_in() const { return read().access_token.has_value(); }
  std::optional<std::string> email() const { return read().email; }
  std::uint64_t generation() const { return snapshot().generation; }

  // Memory only, as a new generation: the credentials read from the file at start, before any
  // transition runs. Tests arrange a state with it.
  template <class F>
  void load(F&& f) {
    std::lock_guard lock(mutex_);
    f(state_.creds);
    ++state_.generation;
  }

  // A sign-in answered with `tokens` for `email`, started at generation `started_at`: saved, then
  // held (the email with it). Superseded when a sign-out that dropped tokens came in after
  // `started_at`; a refresh or another sign-in meanwhile does not cancel it. The error is the
  // failed save's text, and then nothing changed.
  boost::asio::awaitable<std::expected<Applied, std::string>> sign_in(std::uint64_t started_at, TokenPair tokens,
                                                                      std::string email);

  // A refresh decided at generation `decided_on` and answered with `tokens`: applied only while
  // that generation is still current. A failed save is logged; the new pair is held all the same
  // (the old one is spent).
  boost::asio::awaitable<Applied> refresh(std::uint64_t decided_on, TokenPair tokens);

  // Drops both tokens (the email stays) and removes the credential file and any leftover temporary
  // copy of it, on the calling thread, without waiting for a sign-in or refresh in progress. With
  // `decided_on` it applies only while that generation is current. True when it signed someone
  // out (a token was held).
  bool sign_out(std::optional<std::uint64_t> decided_on = std::nullopt);

 private:
  struct State {
    Credentials creds;
    std::uint64_t generation = 0;
    std::uint64_t signed_out_at = 0;  // the generation made by the last sign-out that dropped tokens
    // Sign-outs remove the file off the strand: how many began and ended their removal. A save that
    // overlapped one may have been removed by it.
    std::uint64_t removals_begun = 0;
    std::uint64_t removals_done = 0;
  };
  State state() const;
  // On the strand: saves `creds` and publishes them as a new generation, if `valid` holds for the
  // state before the save. A sign-out during the save supersedes it (and the saved file goes); a
  // removal that may have overlapped the save has it saved again. `must_save`: a failed save is an
  // error and nothing is published; otherwise it is only logged.
  template <class Valid>
  std::expected<Applied, std::string> save_and_publish(const Credentials& creds, bool must_save, Valid valid);
  // Runs `job` on the strand; nullopt when the runtime dropped it unrun on its way down.
  template <class R, class Job>
  boost::asio::awaitable<std::optional<R>> on_strand(Job job);

  boost::asio::strand<boost::asio::any_io_executor> strand_for(const boost::asio::any_io_executor& ex);

  mutable std::mutex mutex_;
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand_;
  State state_;
};

using SharedAccount = std::shared_ptr<AccountStore>;

// The refresh from start to end: asks the service with the refresh token held at `decided`, then
// has the store apply the answer if `decided`'s generation is still current.
boost::asio::awaitable<std::expected<Applied, RefreshError>> refresh_account(const Config& cfg, SharedAccount store,
                                                                            AccountSnapshot decided,
                                                                            HttpLimits limits);

}  // namespace heron
