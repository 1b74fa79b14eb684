#include "listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "log.hpp"
#include "routes.hpp"

namespace heron::server {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;

constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::size_t kBodyLimit = 64 * 1024;
constexpr std::size_t kOutCapacity = 1024;
constexpr std::chrono::milliseconds kFirstAcceptPause{50};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

// Holds one of the peer address's connection places for the life of a connection.
class ConnectionSlot {
 public:
  ConnectionSlot(Service& svc, std::string address) : svc_(svc), address_(std::move(address)) { ++svc_.connections[address_]; }
  ~ConnectionSlot() {
    if (--svc_.connections[address_] <= 0) svc_.connections.erase(address_);
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  Service& svc_;
  std::string address_;
};

struct WsQuery {
  std::string role, session_id;
  std::optional<std::string> token;
  json::value os = nullptr, hostname = nullptr;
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

template <class Stream>
asio::awaitable<void> refuse(Stream& stream, const Request& req, unsigned status, std::string_view why) {
  auto res = json_response(req, static_cast<http::status>(status), json::object{{"message", why}});
  res.keep_alive(false);
  co_await http::async_write(stream, res, as_tuple(use_awaitable));
  drop_connection(stream);
}

// A silent peer (a phone that lost its network, a desktop that slept) is found by TCP keepalive,
// without frames of our own on the wire: first probe after a minute, then every 10 s, 6 tries.
void keep_alive(asio::ip::tcp::socket& s) {
  error_code ignored;
  s.set_option(asio::socket_base::keep_alive(true), ignored);
#if defined(TCP_KEEPIDLE)
  int idle = 60, interval = 10, probes = 6;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#endif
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
        std::tie(wec) = co_await ws->async_close(websocket::close_code::going_away, as_tuple(use_awaitable));
        co_return;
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

// A connection's arrival, frames and end go to the Hub, or through the cluster when instances share
// their connections.
void routed_join(Service& svc, const std::shared_ptr<Peer>& p, const std::string& home) {
  if (svc.cluster) svc.cluster->joined(p, home);
  else if (p->owner.kind == DeviceKind::Desktop) svc.hub.desktop_joined(p);
  else svc.hub.phone_joined(p);
}
void routed_text(Service& svc, const std::shared_ptr<Peer>& p, std::string_view text) {
  if (svc.cluster) svc.cluster->text(p, text);
  else if (p->owner.kind == DeviceKind::Desktop) svc.hub.desktop_text(p, text);
  else svc.hub.phone_text(p, text);
}
void routed_leave(Service& svc, const std::shared_ptr<Peer>& p) {
  if (svc.cluster) svc.cluster->left(p);
  else if (p->owner.kind == DeviceKind::Desktop) svc.hub.desktop_left(p);
  else svc.hub.phone_left(p);
}

// The home of the connection's group, from Redis; nullopt when Redis does not answer.
asio::awaitable<std::optional<std::string>> find_home(Cluster& cluster, Cluster::GroupKey group) {
  using Answer = asio::experimental::channel<void(error_code, std::string)>;
  auto answer = std::make_shared<Answer>(co_await asio::this_coro::executor, 1);
  cluster.claim(group, [answer](std::optional<std::string> home) { answer->try_send(error_code{}, home.value_or("")); });
  auto [ec, home] = co_await answer->async_receive(as_tuple(use_awaitable));
  if (ec || home.empty()) co_return std::nullopt;
  co_return home;
}

template <class Stream>
asio::awaitable<void> serve_websocket(Stream stream, Request req, Service& svc, std::string client) {
  auto query = parse_query(req.target());
  const bool desktop = query.role == "desktop";
  if (!desktop && query.role != "phone") co_return co_await refuse(stream, req, 400, "role must be desktop or phone");
  if (desktop && svc.dev) {
    if (auto f = svc.dev->take_failure(DevScript::Endpoint::Ws)) {
      if (f->hang) co_return co_await wait_until_closed(stream);
      auto res = text_response(req, f->status, f->body, "text/plain; charset=utf-8");
      res.keep_alive(false);
      co_await http::async_write(stream, res, as_tuple(use_awaitable));
      drop_connection(stream);
      co_return;
    }
  }
  // Token guessing is slowed down per address, as sign-ins are.
  const std::string by_address = "address " + client;
  if (auto wait = svc.throttle.wait_before_attempt(by_address, Throttle::Clock::now()); wait.count() > 0) {
    auto res = too_many(req, wait);
    res.keep_alive(false);
    co_await http::async_write(stream, res, as_tuple(use_awaitable));
    drop_connection(stream);
    co_return;
  }
  // Without Redis this instance cannot reach the other instances' desktops and phones: the client
  // is told to come back (a receiver retries with its back-off), rather than connected to half a
  // relay.
  if (svc.cluster && !svc.cluster->ready()) {
    co_return co_await refuse(stream, req, 503, "routing between server instances is unavailable; try again shortly");
  }
  std::optional<TokenOwner> owner;
  if (query.token) {
    auto found = svc.accounts.authenticate(*query.token);
    if (!found) {
      log_warn("storage.failed", found.error().text());
      co_return co_await refuse(stream, req, 503, "storage failure");
    }
    owner = *found;
  }
  if (!owner) {
    svc.throttle.failed(by_address, Throttle::Clock::now());
    co_return co_await refuse(stream, req, 401, "missing, unknown or expired token");
  }
  svc.throttle.succeeded(by_address);
  // A phone's token opens only the phone role and a desktop's only the desktop role.
  if ((owner->kind == DeviceKind::Desktop) != desktop) {
    co_return co_await refuse(stream, req, 403, "this token belongs to another kind of device");
  }
  std::string home;
  if (svc.cluster) {
    auto found = co_await find_home(*svc.cluster, {owner->account_id, query.session_id});
    if (!found) co_return co_await refuse(stream, req, 503, "routing between server instances is unavailable; try again shortly");
    home = *found;
  }
  std::string name = query.hostname.is_string() ? std::string(query.hostname.as_string()) : std::string();
  if (auto r = svc.accounts.store().device_seen(owner->device_id, name, unix_now()); !r) {
    log_warn("storage.failed", r.error().text());
  }

  beast::get_lowest_layer(stream).expires_never();
  auto ws = std::make_shared<websocket::stream<Stream>>(std::move(stream));
  websocket::stream_base::timeout t{};
  t.handshake_timeout = svc.config.request_time;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws->set_option(t);
  ws->read_message_max(svc.config.max_message_bytes);
  ws->auto_fragment(false);
  ws->set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "heron-server"); }));
  // Only the development mode records the upgrade's headers.
  auto headers = svc.dev ? header_list(req) : json::array();
  auto [ec] = co_await ws->async_accept(req, as_tuple(use_awaitable));
  if (ec) co_return;

  auto out = std::make_shared<OutChannel>(co_await asio::this_coro::executor, kOutCapacity);
  asio::co_spawn(co_await asio::this_coro::executor, write_loop(ws, out), asio::detached);

  auto peer = std::make_shared<Peer>();
  peer->owner = *owner;
  peer->session_id = query.session_id;
  peer->hostname = query.hostname;
  peer->out = out;
  if (desktop) {
    if (svc.dev) {
      peer->record = std::make_shared<DesktopRecord>();
      peer->record->hostname = query.hostname;
      peer->record->os = query.os;
      error_code ignored;
      peer->record->remote_port = beast::get_lowest_layer(*ws).socket().remote_endpoint(ignored).port();
      peer->record->upgrade_headers = std::move(headers);
      ws->control_callback([record = peer->record](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) record->pongs.emplace_back(json::string(payload));
      });
    }
    if (svc.config.verbose) log_info("desktop.connected", "device " + std::to_string(owner->device_id));
  }
  routed_join(svc, peer, home);
  co_await read_loop(*ws, [&](std::string text) { routed_text(svc, peer, text); });
  routed_leave(svc, peer);
  if (desktop && svc.config.verbose) log_info("desktop.gone", "device " + std::to_string(owner->device_id));
}

template <class Stream>
asio::awaitable<void> serve_http(Stream stream, Service& svc, std::string peer) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    beast::get_lowest_layer(stream).expires_after(svc.config.request_time);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
    if (ec) {
      if (ec == http::error::body_limit || ec == http::error::header_limit) {
        Request dummy;
        co_await refuse(stream, dummy, 413, "request too large");
      }
      co_return;
    }
    beast::get_lowest_layer(stream).expires_never();
    auto req = parser.release();
    if (svc.config.verbose) log_info("request", std::string(req.method_string()) + " " + std::string(req.target()).substr(0, req.target().find('?')));

    // A request must name this server: a page that rebinds its own host name to this address is
    // refused, whatever it sends.
    auto host = req.find(http::field::host);
    if (host == req.end() || !svc.host_allowed(host->value())) {
      co_return co_await refuse(stream, req, 421, "this server does not answer to that host name");
    }
    auto target = std::string_view(req.target());
    const bool upgrade = websocket::is_upgrade(req) && target.substr(0, target.find('?')) == "/ws";
    // Only this server's own pages may upgrade or post: another site's page in the user's
    // browser would otherwise drive the relay and the account service on their behalf.
    if (upgrade || req.method() == http::verb::post) {
      auto origin = req.find(http::field::origin);
      if (!svc.origin_allowed(origin == req.end() ? std::nullopt : std::optional<std::string_view>(origin->value()))) {
        co_return co_await refuse(stream, req, 403, "requests from other sites are refused");
      }
    }
    auto forwarded = req.find("X-Forwarded-For");
    auto client = svc.client_address(
        peer, forwarded == req.end() ? std::nullopt : std::optional<std::string_view>(forwarded->value()));
    if (upgrade) co_return co_await serve_websocket(std::move(stream), std::move(req), svc, client);

    auto res = co_await handle_http(req, svc, client);
    if (!res) co_return co_await wait_until_closed(stream);  // a scripted hang
    if (svc.stopping) res->keep_alive(false);
    auto [wec, wn] = co_await http::async_write(stream, *res, as_tuple(use_awaitable));
    if (wec || !res->keep_alive()) break;
  }
  drop_connection(stream);
}

asio::awaitable<void> serve(asio::ip::tcp::socket socket, Service& svc, std::string peer) {
  ConnectionSlot slot(svc, peer);
  keep_alive(socket);
  beast::tcp_stream tcp(std::move(socket));
  if (!svc.tls) co_return co_await serve_http(std::move(tcp), svc, std::move(peer));
  auto tls = svc.tls;  // this connection keeps the context it started with across a reload
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp), *tls);
  beast::get_lowest_layer(stream).expires_after(svc.config.request_time);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_tuple(use_awaitable));
  if (ec) co_return;
  co_await serve_http(std::move(stream), svc, std::move(peer));
}

bool out_of_descriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE;
}

}  // namespace

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, Service& svc) {
  auto pause = kFirstAcceptPause;
  asio::steady_timer timer(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (out_of_descriptors(ec)) {
      // The connection stays in the listen backlog; accepting again at once would fail again at
      // once. Wait, longer each time, until a connection has ended.
      if (pause == kFirstAcceptPause) log_warn("accept.no_descriptors", ec.message() + "; waiting before accepting again");
      timer.expires_after(pause);
      (void)co_await timer.async_wait(as_tuple(use_awaitable));
      pause = std::min(pause * 2, kLongestAcceptPause);
      continue;
    }
    if (ec) continue;
    pause = kFirstAcceptPause;
    error_code rec;
    auto peer = socket.remote_endpoint(rec).address().to_string();
    if (rec) continue;
    // A reverse proxy carries many clients on its connections: the cap is for direct clients.
    bool proxy = std::find(svc.config.trusted_proxies.begin(), svc.config.trusted_proxies.end(), peer) !=
                 svc.config.trusted_proxies.end();
    if (!proxy) {
      auto it = svc.connections.find(peer);
      if (it != svc.connections.end() && it->second >= svc.config.connections_per_address) {
        if (svc.config.verbose) log_info("accept.refused", "too many connections from " + peer);
        socket.close(rec);
        continue;
      }
    }
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), svc, std::move(peer)), asio::detached);
  }
}

}  // namespace heron::server
