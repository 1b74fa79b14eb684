#include "relay/relay_connection.hpp"

namespace heron::relay_connection {

asio::awaitable<SessionOutcome> serve_tls(SessionCtx ctx, Strand strand, std::shared_ptr<RelayControl> control,
                                          SessionLimits limits, Target target, std::optional<std::string> hostname) {
  std::shared_ptr<ssl::context> context = tls::client_context();
  if (!context) co_return SessionOutcome::failure("tls: the compiled-in trust roots could not be loaded");
  auto conn = std::make_shared<Connection<TlsWs>>(strand, *context);
  // The context must outlive every share of the connection, acknowledgements included.
  std::shared_ptr<Connection<TlsWs>> keep(conn.get(), [conn, context](Connection<TlsWs>*) mutable {
    conn.reset();
    context.reset();
  });
  co_return co_await connect_and_serve(std::move(ctx), std::move(keep), std::move(control), limits, std::move(target),
                                       std::move(hostname));
}

}  // namespace heron::relay_connection
