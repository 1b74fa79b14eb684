// Name resolution with a deadline. Asio's resolver runs getaddrinfo on a thread of its own and
// cannot interrupt it: cancelling only takes effect once the lookup has returned, which with a
// stalled DNS server can be long after any limit of ours. Here the lookup runs detached and is
// abandoned at the deadline; it finishes in the background and its result is dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>
#include <utility>

namespace heron {

using Resolved = std::pair<boost::system::error_code, boost::asio::ip::tcp::resolver::results_type>;

// Resolves host and port, giving up when `limit` expires (error timed_out) or is cancelled
// (error operation_aborted). The timer must be set by the caller and live on the caller's executor.
boost::asio::awaitable<Resolved> resolve_until(std::string host, std::string port, boost::asio::steady_timer& limit);

}  // namespace heron
