// Accepts connections and serves them: TLS when configured, HTTP requests through handle_http, and
// WebSocket upgrades on /ws for the desktop and phone roles. Every step a client can stall has a
// time limit, every request names this server (Host) and comes from no other site (Origin), and an
// accept loop out of descriptors waits instead of spinning.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "service.hpp"

namespace heron::server {

// Runs until the acceptor is closed.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, Service& svc);

}  // namespace heron::server
