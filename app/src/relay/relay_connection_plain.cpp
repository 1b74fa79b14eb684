#include "relay/relay_connection.hpp"

namespace heron::relay_connection {

asio::awaitable<SessionOutcome> serve_plain(SessionCtx ctx, Strand strand, std::shared_ptr<RelayControl> control,
                                            SessionLimits limits, Target target, std::optional<std::string> hostname) {
  auto conn = std::make_shared<Connection<PlainWs>>(strand);
  co_return co_await connect_and_serve(std::move(ctx), std::move(conn), std::move(control), limits, std::move(target),
                                       std::move(hostname));
}

}  // namespace heron::relay_connection
