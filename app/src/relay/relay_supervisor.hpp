// The relay supervisor: the one long-lived relay task. It runs one session after another for the
// life of the process, refreshes the tokens or signs the user out when the relay refuses them, and
// backs off between attempts. The decisions are SupervisorMachine's; this layer carries them out.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "account/app_ctx.hpp"
#include "auth/auth_client.hpp"
#include "injector/inject_request.hpp"
#include "lib/app_handle.hpp"
#include "relay/relay_session.hpp"

namespace heron {

struct SupervisorOptions {
  using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
  // The wait between attempts; null means a timer on the runtime. Tests pass one that does not wait.
  Sleep sleep;
  // Passed to every session: trust roots and the handle that ends the live connection.
  SessionOptions session;
  HttpLimits refresh_limits;
};

// Never returns. Started once, detached, on the runtime.
boost::asio::awaitable<void> relay_supervisor(SharedApp app, SharedConfig cfg, SharedTray tray, SharedAuth auth,
                                              InjectSender queue, SupervisorOptions opts = {});

}  // namespace heron
