#include "server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <iostream>

#include "routes.hpp"

namespace heron::devserver {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;

constexpr std::chrono::seconds kRequestReadLimit{60};
constexpr std::size_t kOutCapacity = 1 << 16;

struct WsQuery {
  std::string role;
  std::string session_id;
  std::optional<std::string> token;
  json::value os = nullptr;
  json::value hostname = nullptr;
};

WsQuery parse_query(std::string_view target) {
  WsQuery q;
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return q;
  for (auto param : url->params()) {
    if (param.key == "role") q.role = param.value;
    else if (param.key == "sessionId") q.session_id = param.value;
    else if (param.key == "token") q.token = param.value;
    else if (param.key == "os") q.os = json::string(param.value);
    else if (param.key == "hostname") q.hostname = json::string(param.value);
  }
  return q;
}

template <class Stream>
void drop_connection(Stream& s) {
  error_code ignored;
  beast::get_lowest_layer(s).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(s).socket().close(ignored);
}

// Answers nothing; returns once the client has closed the connection (or it broke).
template <class Stream>
asio::awaitable<void> wait_until_closed(Stream& s) {
  char scratch[512];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(scratch), as_tuple(use_awaitable));
    if (ec) co_return;
  }
}

// Carries out the queued frames of one WebSocket connection, one at a time.
template <class Ws>
asio::awaitable<void> write_loop(std::shared_ptr<Ws> ws, std::shared_ptr<OutChannel> out) {
  for (;;) {
    auto [ec, o] = co_await out->async_receive(as_tuple(use_awaitable));
    if (ec) co_return;
    error_code wec;
    switch (o.kind) {
      case Outgoing::Kind::Text:
        ws->text(true);
        std::tie(wec, std::ignore) = co_await ws->async_write(asio::buffer(o.data), as_tuple(use_awaitable));
        break;
      case Outgoing::Kind::Ping:
        std::tie(wec) = co_await ws->async_ping(websocket::ping_data(o.data), as_tuple(use_awaitable));
        break;
      case Outgoing::Kind::Close:
        std::tie(wec) = co_await ws->async_close(websocket::close_code::normal, as_tuple(use_awaitable));
        break;
      case Outgoing::Kind::CloseHangUp: {
        // A close frame (code 1000) written past Beast, then the connection dropped at once, without
        // waiting for the answer: what an impatient relay does.
        static constexpr unsigned char kCloseFrame[] = {0x88, 0x02, 0x03, 0xe8};
        (void)co_await asio::async_write(ws->next_layer(), asio::buffer(kCloseFrame), as_tuple(use_awaitable));
        drop_connection(ws->next_layer());
        co_return;
      }
      case Outgoing::Kind::Drop:
        drop_connection(ws->next_layer());
        co_return;
    }
    if (wec) co_return;
  }
}

// Reads text frames until the connection ends, handing each to `on_text`.
template <class Ws, class OnText>
asio::awaitable<void> read_loop(Ws& ws, OnText on_text) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, as_tuple(use_awaitable));
    if (ec) co_return;
    if (ws.got_text()) on_text(beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
  }
}

template <class Stream>
asio::awaitable<void> serve_websocket(Stream stream, Request req, State& state) {
  auto query = parse_query(req.target());
  bool desktop = query.role == "desktop";
  if (!desktop && query.role != "phone") {
    auto res = text_response(req, 400, "role must be desktop or phone", "text/plain");
    co_await http::async_write(stream, res, as_tuple(use_awaitable));
    co_return;
  }
  std::string account;
  if (!desktop && state.options().lan) {
    // On a LAN server a phone signs in too: its token names the account whose desktops it reaches.
    auto owner = query.token ? state.account_of(*query.token) : std::nullopt;
    if (!owner) {
      auto refusal = text_response(req, 401, "missing, unknown or expired token", "text/plain; charset=utf-8");
      refusal.keep_alive(false);
      co_await http::async_write(stream, refusal, as_tuple(use_awaitable));
      drop_connection(stream);
      co_return;
    }
    account = *owner;
  }
  if (desktop) {
    std::optional<Response> refusal;
    if (auto f = state.take_failure(Endpoint::Ws)) {
      if (f->hang) co_return co_await wait_until_closed(stream);
      refusal = text_response(req, f->status, f->body, "text/plain; charset=utf-8");
    } else if (!query.token || !state.access_ok(*query.token)) {
      refusal = text_response(req, 401, "missing, unknown or expired token", "text/plain; charset=utf-8");
    }
    if (refusal) {
      refusal->keep_alive(false);
      co_await http::async_write(stream, *refusal, as_tuple(use_awaitable));
      drop_connection(stream);
      co_return;
    }
    account = state.account_of(*query.token).value_or("");
  }

  beast::get_lowest_layer(stream).expires_never();
  auto ws = std::make_shared<websocket::stream<Stream>>(std::move(stream));
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(30);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws->set_option(t);
  ws->set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "heron-devserver"); }));
  auto headers = header_list(req);
  auto [ec] = co_await ws->async_accept(req, as_tuple(use_awaitable));
  if (ec) co_return;

  auto out = std::make_shared<OutChannel>(co_await asio::this_coro::executor, kOutCapacity);
  asio::co_spawn(co_await asio::this_coro::executor, write_loop(ws, out), asio::detached);

  if (desktop) {
    auto d = std::make_shared<Desktop>();
    d->session_id = query.session_id;
    d->account = account;
    d->hostname = query.hostname;
    d->os = query.os;
    error_code ignored;
    d->remote_port = beast::get_lowest_layer(*ws).socket().remote_endpoint(ignored).port();
    d->upgrade_headers = std::move(headers);
    d->out = out;
    state.add_desktop(d);
    ws->control_callback([d](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) d->pongs.emplace_back(json::string(payload));
    });
    if (state.options().verbose) std::cerr << "desktop connected: session " << d->session_id << "\n";
    co_await read_loop(*ws, [&](std::string text) { state.desktop_frame(d, text); });
    state.desktop_gone(d);
    if (state.options().verbose) std::cerr << "desktop gone: session " << d->session_id << "\n";
  } else {
    auto p = std::make_shared<Phone>();
    p->session_id = query.session_id;
    p->account = account;
    p->hostname = query.hostname;
    p->out = out;
    state.add_phone(p);
    co_await read_loop(*ws, [&](std::string text) { state.phone_frame(p, text); });
    state.phone_gone(p);
  }
}

template <class Stream>
asio::awaitable<void> serve_http(Stream stream, State& state) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    beast::get_lowest_layer(stream).expires_after(kRequestReadLimit);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
    if (ec) co_return;
    beast::get_lowest_layer(stream).expires_never();
    auto req = parser.release();
    auto target = std::string_view(req.target());
    if (websocket::is_upgrade(req) && target.substr(0, target.find('?')) == "/ws") {
      co_await serve_websocket(std::move(stream), std::move(req), state);
      co_return;
    }
    if (state.options().verbose) std::cerr << req.method_string() << " " << req.target() << "\n";
    error_code ignored;
    auto remote = beast::get_lowest_layer(stream).socket().remote_endpoint(ignored).address().to_string();
    auto res = co_await handle_http(req, state, remote);
    if (!res) {
      co_await wait_until_closed(stream);  // a canned hang
      co_return;
    }
    auto [wec, wn] = co_await http::async_write(stream, *res, as_tuple(use_awaitable));
    if (wec || !res->keep_alive()) break;
  }
  drop_connection(stream);
}

asio::awaitable<void> serve(asio::ip::tcp::socket socket, asio::ssl::context* tls, State& state) {
  beast::tcp_stream tcp(std::move(socket));
  if (!tls) co_return co_await serve_http(std::move(tcp), state);
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp), *tls);
  beast::get_lowest_layer(stream).expires_after(kRequestReadLimit);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_tuple(use_awaitable));
  if (ec) co_return;
  co_await serve_http(std::move(stream), state);
}

}  // namespace

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor acceptor, asio::ssl::context* tls, State& state) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), tls, state), asio::detached);
  }
}

}  // namespace heron::devserver
