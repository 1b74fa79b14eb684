#include "relay/relay_session.hpp"

#include <boost/asio/this_coro.hpp>

#include "lib/url_target.hpp"
#include "relay/relay_connection.hpp"
#include "relay/relay_url.hpp"

namespace heron {

namespace {

using relay_connection::serve_plain;
using relay_connection::serve_tls;
using relay_connection::SessionCtx;
using relay_connection::Strand;


asio::awaitable<SessionOutcome> session(SharedConfig cfg, SharedTray tray, SharedAccount auth, InjectSender queue,
                                        SessionOptions opts, Strand strand) {
  std::optional<std::string> token = auth->read().access_token;
  std::optional<std::string> hostname = read_hostname();
  auto url = build_relay_url(*cfg, token, hostname);
  if (!url) co_return SessionOutcome::failure(url.error());
  auto target = url_target(*url, "ws", "wss");

  log::info(log::kRelay, "relay.connecting",
            {{"url", redact_relay_url(*url, token.has_value())}, {"has_token", token.has_value()}});
  if (!target) co_return SessionOutcome::failure(target.error());

  SessionCtx ctx{.cfg = std::move(cfg),
                 .tray = std::move(tray),
                 .queue = std::move(queue),
                 .cancelled = std::make_shared<std::atomic<bool>>(false),
                 .has_token = token.has_value() && !token->empty(),
                 .phones = opts.phones,
                 .on_paired = opts.on_paired};
  if (!target->tls) {
    co_return co_await serve_plain(std::move(ctx), std::move(strand), opts.control, opts.limits, std::move(*target),
                                   std::move(hostname));
  }
  co_return co_await serve_tls(std::move(ctx), std::move(strand), opts.control, opts.limits, std::move(*target),
                               std::move(hostname));
}

}  // namespace

asio::awaitable<SessionOutcome> run_session(SharedConfig cfg, SharedTray tray, SharedAccount auth, InjectSender queue,
                                            SessionOptions opts) {
  // One strand per connection: the read loop, its acknowledgement tasks and Beast's own control
  // frames never run at the same time on the multi-threaded runtime.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  try {
    co_return co_await asio::co_spawn(
        strand, session(std::move(cfg), std::move(tray), std::move(auth), std::move(queue), std::move(opts), strand),
        asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return SessionOutcome::failure(e.what());
  }
}

}  // namespace heron
