#include "auth/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <optional>

#include "lib/async.hpp"
#include "lib/resolve.hpp"
#include "lib/tls.hpp"
#include "lib/url_target.hpp"

namespace heron {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::as_tuple;
using asio::use_awaitable;
using error_code = boost::system::error_code;
using Result = std::expected<HttpReply, std::string>;

// An account answer is a few hundred bytes; a server that sends more is not buffered without end.
constexpr std::uint64_t kMaxBodyBytes = 1 << 20;

// Beast's stream time-out can surface as an aborted operation; nothing else cancels ours.
bool timed_out(const error_code& ec) {
  return ec == beast::error::timeout || ec == asio::error::operation_aborted || ec == asio::error::timed_out;
}

// "<step>: <what went wrong>", running out of time included ("connect: timed out"), as the relay
// session words its failures.
std::unexpected<std::string> failed(std::string_view step, const error_code& ec) {
  return std::unexpected(std::string(step) + ": " + (timed_out(ec) ? std::string("timed out") : ec.message()));
}

// RFC 9110 field-value: visible characters, spaces and tabs, and bytes of 0x80 and above.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

template <class Stream>
asio::awaitable<Result> exchange(Stream& stream, http::request<http::string_body>& req,
                                 std::chrono::milliseconds limit) {
  beast::get_lowest_layer(stream).expires_after(limit);
  auto [wec, wn] = co_await http::async_write(stream, req, as_tuple(use_awaitable));
  if (wec) co_return failed("send", wec);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxBodyBytes);
  auto [rec, rn] = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
  if (rec) co_return failed(timed_out(rec) ? "response" : "read", rec);
  auto res = parser.release();
  co_return HttpReply{res.result_int(), std::move(res.body())};
}

}  // namespace

namespace {

// One request; a body, when given, is sent as JSON.
asio::awaitable<Result> send_request(http::verb verb, std::string url, const HttpHeaders& headers,
                                     std::optional<std::string> json_body, HttpLimits limits) {
  auto parsed = url_target(url, "http", "https");
  if (!parsed) co_return std::unexpected(parsed.error());
  const bool tls = parsed->tls;
  const std::string& host = parsed->host;

  http::request<http::string_body> req{verb, parsed->path_query, 11};
  req.set(http::field::host, parsed->host_header);
  for (auto& [name, value] : headers) {
    if (!valid_header_value(value)) co_return std::unexpected("invalid value for header " + name);
    req.set(name, value);
  }
  if (json_body) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(*json_body);
    req.prepare_payload();
  }

  auto ex = co_await asio::this_coro::executor;
  auto deadline = std::chrono::steady_clock::now() + limits.connect;
  asio::steady_timer limit(ex, deadline);
  auto [rec, endpoints] = co_await resolve_until(host, parsed->port, limit);
  if (rec) co_return failed(timed_out(rec) ? "connect" : "resolve", rec);

  beast::tcp_stream tcp(ex);
  tcp.expires_at(deadline);
  auto [cec, ep] = co_await tcp.async_connect(endpoints, as_tuple(use_awaitable));
  if (cec) co_return failed("connect", cec);
  if (!tls) {
    auto answer = co_await exchange(tcp, req, limits.response);
    forget_cancelled_deadlines(limit);
    co_return answer;
  }

  auto ctx = tls::client_context();
  if (!ctx) co_return std::unexpected(std::string("tls: no trust roots"));
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp), *ctx);
  if (auto v = tls::verify_server(stream, host); !v) co_return std::unexpected("tls: " + v.error());
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable));
  if (hec) co_return failed("tls", hec);
  auto answer = co_await exchange(stream, req, limits.response);
  forget_cancelled_deadlines(limit);
  co_return answer;
}

}  // namespace

asio::awaitable<Result> post_json(std::string url, const HttpHeaders& headers, std::string json_body,
                                  HttpLimits limits) {
  co_return co_await send_request(http::verb::post, std::move(url), headers, std::move(json_body), limits);
}

asio::awaitable<Result> get(std::string url, HttpLimits limits) {
  co_return co_await send_request(http::verb::get, std::move(url), {}, std::nullopt, limits);
}

}  // namespace heron
