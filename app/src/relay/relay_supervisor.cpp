#include "relay/relay_supervisor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>

#include "account/window_commands.hpp"
#include "lib/log.hpp"
#include "relay/supervisor_machine.hpp"
#include "tray/tray.hpp"

namespace heron {

namespace {

asio::awaitable<void> timer_sleep(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

RefreshResult classify(const std::expected<Refreshed, RefreshError>& r) {
  if (r) return *r == Refreshed::Applied ? RefreshResult::Succeeded : RefreshResult::Discarded;
  return r.error().terminal() ? RefreshResult::Rejected : RefreshResult::Transient;
}

void write_record(const SupervisorRecord& rec, const std::string& error, std::uint64_t backoff_ms) {
  if (rec.with_backoff && rec.with_error) {
    log::write(rec.level, log::kRelay, rec.message, {{"error", error}, {"backoff_ms", backoff_ms}});
  } else if (rec.with_backoff) {
    log::write(rec.level, log::kRelay, rec.message, {{"backoff_ms", backoff_ms}});
  } else if (rec.with_error) {
    log::write(rec.level, log::kRelay, rec.message, {{"error", error}});
  } else {
    log::write(rec.level, log::kRelay, rec.message);
  }
}

}  // namespace

asio::awaitable<void> relay_supervisor(SharedApp app, SharedConfig cfg, SharedTray tray, SharedAuth auth,
                                       InjectSender queue, SupervisorOptions opts) {
  if (!opts.sleep) opts.sleep = timer_sleep;
  SupervisorMachine machine;
  Credentials decided_on;  // what the refresh decisions, and a sign-out that follows them, were based on
  Decision next{.next = Decision::Next::RunSession, .record = std::nullopt};

  for (;;) {
    std::string error;  // the text of the event that led to `next`
    try {
      switch (next.next) {
        case Decision::Next::RunSession: {
          if (auto& control = opts.session.control) control->forget_requests(co_await asio::this_coro::executor);
          SessionOutcome outcome = co_await run_session(cfg, tray, auth, queue, opts.session);
          error = std::move(outcome.error);
          next = machine.on_session_end(outcome.kind, outcome.upgraded);
          break;
        }
        case Decision::Next::CheckRefreshToken: {
          decided_on = auth->read();
          next = machine.on_refresh_token(decided_on.refresh_token.has_value());
          break;
        }
        case Decision::Next::Refresh: {
          auto refreshed = co_await refresh_tokens(*cfg, decided_on.refresh_token.value_or(""),
                                                   decided_on.email.value_or(""), auth, opts.refresh_limits);
          if (!refreshed) error = refreshed.error().display();
          next = machine.on_refresh(classify(refreshed));
          break;
        }
        case Decision::Next::Wait:
          // A sign-in or a wake from sleep cuts the wait short.
          if (auto& control = opts.session.control) {
            co_await control->wait(opts.sleep(std::chrono::milliseconds(next.wait_ms)));
          } else {
            co_await opts.sleep(std::chrono::milliseconds(next.wait_ms));
          }
          next = machine.on_wait_done();
          break;
      }
      if (next.record) write_record(*next.record, error, next.wait_ms);
      if (next.show_reconnecting) set_tray_state(*tray, RelayState::Reconnecting);
      if (next.clear_auth) clear_auth(*app, AppCtx{cfg, auth, tray}, decided_on);
    } catch (const std::exception& e) {
      // Nothing may end this task: an unexpected failure counts as a failed session.
      next = machine.on_session_end(SessionOutcome::Kind::Failure);
      write_record(*next.record, e.what(), next.wait_ms);
      set_tray_state(*tray, RelayState::Reconnecting);
    }
  }
}

}  // namespace heron
