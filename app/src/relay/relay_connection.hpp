// The relay connection over one kind of stream, plain TCP (ws://) or TLS (wss://): opening it, the
// read loop and the acknowledgements. Internal to the relay session (relay_session.cpp).
//
// Each kind is instantiated in a file of its own (relay_connection_plain.cpp,
// relay_connection_tls.cpp), so that the code of each lies together in the program: a receiver
// only ever uses one kind, and the other's code is then never brought into memory. Measured on the
// idle receiver: 0.15 to 0.3 MB less resident than with both kinds interleaved in one file.
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lib/async.hpp"
#include "lib/log.hpp"
#include "lib/resolve.hpp"
#include "lib/tls.hpp"
#include "protocol/protocol.hpp"
#include "relay/keepalive.hpp"
#include "relay/relay_session.hpp"
#include "relay/signed_in_only.hpp"
#include "tray/tray.hpp"

namespace heron::relay_connection {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The largest message read from the relay. The largest is an insert of kMaxInsertBytes (64 KiB),
// which JSON may carry with every byte escaped as \u00XX, six times its size; 512 KiB leaves room
// for that and the envelope. Beast refuses a longer message from its frame header, before reading
// its body, and closes the connection with 1009 (message too big): nothing of it is held in memory.
constexpr std::size_t kMaxRelayMessage = 512 * 1024;

constexpr std::string_view kUpgradeRejected = "ws upgrade rejected with HTTP ";
constexpr std::string_view kConnectTimedOut = "connect: timed out";

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The connection, shared by the session and its acknowledgement tasks. Every operation on it runs
// on `strand`. Frames are written one at a time under `write_lock`, in request order. Beast sends
// its own pong for each ping from inside the read; it takes the stream's internal write block
// first, so on this one strand a pong is only ever written between two of our frames, never into
// one (the same serialisation Beast gives a close frame).
template <class Ws>
struct Connection {
  template <class... Args>
  explicit Connection(const Strand& s, Args&&... args)
      : strand(s), connect_limit(s), closing(s), ws(s, std::forward<Args>(args)...), write_lock(s) {}

  // Ends every pending step at once: resolution, connection, handshake or read.
  void shut() {
    connect_limit.cancel();
    close_socket();
  }

  void close_socket() { beast::get_lowest_layer(ws).close(); }

  // Called from inside the read that received a close frame. Beast answers it and tears the
  // connection down; whatever the relay does then (hangs up, resets, or keeps the connection open
  // for ever), the teardown may take `limit` and no longer.
  void close_frame_received(std::chrono::milliseconds limit) {
    if (close_received) return;
    close_received = true;
    closing.expires_after(limit);
    // The timer is a member: when it goes, its wait ends with an error and `this` is not touched.
    closing.async_wait([this](const error_code& ec) {
      if (!ec) close_socket();
    });
  }

  Strand strand;
  asio::steady_timer connect_limit;  // name resolution's share of the connect limit
  asio::steady_timer closing;        // bounds the teardown after a close frame
  bool close_received = false;
  Ws ws;
  AsyncMutex write_lock;
};

struct Target {
  bool tls;
  std::string host;         // to connect to and to verify, without brackets
  std::string port;         // the URL's, or the scheme's default
  std::string host_header;  // host[:port] as the URL spells it
  std::string path_query;   // request target
};

inline std::string step_error(std::string_view step, const error_code& ec) {
  return std::string(step) + ": " + ec.message();
}

// The connect limit ran out: Beast's stream time-out on a step, or the resolution abandoned.
inline bool is_time_out(const error_code& ec) { return ec == beast::error::timeout || ec == asio::error::timed_out; }

inline bool is_end_of_stream(const error_code& ec) {
  return ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == ssl::error::stream_truncated;
}

// Sends one text frame under the write lock. The error is the send's; nothing is retried.
template <class Ws>
asio::awaitable<error_code> send_text(Connection<Ws>& conn, const std::string& frame) {
  auto guard = co_await conn.write_lock.lock();
  auto [ec, n] = co_await conn.ws.async_write(asio::buffer(frame), kTuple);
  co_return ec;
}

// The phone's view of a sealed operation's outcome, sealed for it: the real operation's id beside
// what the relay sees.
inline std::optional<std::string> sealed_outcome(const seal::Reply& reply, std::string op_id, AckStatus status,
                                                 std::uint64_t latency_ms) {
  return reply.seal(encode_sealed_outcome(outbound::Ack{std::move(op_id), status, latency_ms}));
}

// One per operation: waits for the injector's outcome, then acknowledges it. Latency counts from
// the receipt of the operation to the arrival of the outcome. A sealed operation's acknowledgement
// carries the outcome sealed too.
template <class Ws>
asio::awaitable<void> acknowledge(std::shared_ptr<Connection<Ws>> conn, std::string op_id,
                                  std::chrono::steady_clock::time_point received, OneShotReceiver<AckStatus> outcome,
                                  std::optional<seal::Reply> reply, std::string sealed_op_id) {
  try {
    std::optional<AckStatus> result = co_await outcome.receive();
    AckStatus status = result.value_or(AckStatus::Failed);
    auto latency = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - received).count());
    outbound::Ack ack{std::move(op_id), status, latency};
    if (reply) ack.box = sealed_outcome(*reply, std::move(sealed_op_id), status, latency);
    // A failed send is dropped: a broken connection shows up as the session's read error.
    (void)co_await send_text(*conn, encode_outbound(ack));
  } catch (const std::exception&) {
    // Encoding or sending failed; the acknowledgement is dropped quietly.
  }
}

struct SessionCtx {
  SharedConfig cfg;
  SharedTray tray;
  InjectSender queue;
  std::shared_ptr<std::atomic<bool>> cancelled;
  bool has_token;
  // Set when this connection's session ends, however it ends.
  std::shared_ptr<std::atomic<bool>> connection_ended = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<seal::PairedPhones> phones;
  std::function<void(const seal::PhoneInfo&, const std::string&)> on_paired;
};

// An acknowledgement sent at once, for an operation that is not performed; `box` is its sealed
// outcome for the phone. (Coroutines here take no default arguments: GCC 12 mishandles them, so
// the shorter forms are plain functions that call the full one.)
template <class Ws>
asio::awaitable<void> acknowledge_now(Connection<Ws>& conn, std::string op_id, AckStatus status,
                                      std::optional<std::string> box) {
  try {
    // Named before the co_await: GCC 12 destroys a temporary of a co_await's full expression twice.
    std::string frame = encode_outbound(outbound::Ack{std::move(op_id), status, 0, std::move(box)});
    (void)co_await send_text(conn, frame);
  } catch (const std::exception&) {
  }
}

template <class Ws>
asio::awaitable<void> acknowledge_now(Connection<Ws>& conn, std::string op_id, AckStatus status) {
  return acknowledge_now(conn, std::move(op_id), status, std::optional<std::string>{});
}

// Hands one operation to the injector and has it acknowledged when done. A sealed operation's
// outcome is sealed with `reply` under its inner id `sealed_op_id`.
template <class Ws>
asio::awaitable<void> perform(SessionCtx& ctx, const std::shared_ptr<Connection<Ws>>& conn, std::string op_id,
                              DesktopOp op, std::optional<seal::Reply> reply, std::string sealed_op_id) {
  if (log::enabled(log::Level::Debug, log::kRelay)) {
    std::string described = describe(op);
    log::debug(log::kRelay, "op.received", {{"op_id", op_id}, {"op", log::Debug{described}}});
  }
  auto received = std::chrono::steady_clock::now();
  auto [request_reply, outcome] = make_oneshot<AckStatus>(conn->strand);
  // Waits while the queue is full: reading stops until the injector takes a request.
  InjectRequest request{std::move(request_reply), op_id, std::move(op), ctx.cancelled};
  request.connection_ended = ctx.connection_ended;
  refuse_oversized(request);
  // A connection that presented no token belongs to nobody signed in here: whatever its relay
  // sends is acknowledged as failed, and nothing of it reaches the desktop.
  if (!ctx.has_token) {
    request.refusal = signed_out_error();
    request.op = op::Insert{};
  }
  bool queued = co_await ctx.queue.send(std::move(request));
  if (!queued) {
    log::error(log::kRelay, "relay.injector_closed");
    co_return;
  }
  asio::co_spawn(conn->strand,
                 acknowledge(conn, std::move(op_id), received, std::move(outcome), std::move(reply),
                             std::move(sealed_op_id)),
                 asio::detached);
}

// A plain operation: acknowledged as it is.
template <class Ws>
asio::awaitable<void> perform(SessionCtx& ctx, const std::shared_ptr<Connection<Ws>>& conn, std::string op_id,
                              DesktopOp op) {
  return perform(ctx, conn, std::move(op_id), std::move(op), std::optional<seal::Reply>{}, std::string{});
}

// A paired phone's sealed operation or a pairing request: opened, checked and performed, or
// refused as "denied" with a record that names the cause and nothing of the content.
template <class Ws>
asio::awaitable<void> handle_sealed(SessionCtx& ctx, const std::shared_ptr<Connection<Ws>>& conn,
                                    inbound::SealedOp sealed) {
  if (!ctx.phones || !ctx.has_token) {
    auto reason = ctx.phones ? "nobody is signed in" : "this receiver cannot pair";
    log::warn(log::kRelay, "seal.refused", {{"op_id", sealed.op_id}, {"reason", reason}});
    co_await acknowledge_now(*conn, std::move(sealed.op_id), AckStatus::Denied);
    co_return;
  }
  auto admitted = ctx.phones->admit(sealed.envelope);
  if (!admitted) {
    log::warn(log::kRelay, "seal.refused", {{"op_id", sealed.op_id}, {"reason", admitted.error().reason}});
    co_await acknowledge_now(*conn, std::move(sealed.op_id), AckStatus::Denied);
    co_return;
  }
  if (admitted->paired) {
    log::info(log::kRelay, "seal.paired", {{"phone", admitted->paired->name}});
    if (ctx.on_paired) ctx.on_paired(*admitted->paired, admitted->short_authentication_string);
    auto box = admitted->reply.seal(R"({"paired":true})");
    co_await acknowledge_now(*conn, std::move(sealed.op_id), AckStatus::Injected, std::move(box));
    co_return;
  }
  auto& content = *admitted->content;
  co_await perform(ctx, conn, std::move(sealed.op_id), std::move(content.op), std::move(admitted->reply),
                   std::move(content.op_id));
}

template <class Ws>
asio::awaitable<void> handle_text(SessionCtx& ctx, const std::shared_ptr<Connection<Ws>>& conn, std::string_view text) {
  auto parsed = parse_inbound(text);
  if (!parsed) {
    log::warn(log::kRelay, "relay.handle_text_failed", {{"error", parsed.error()}});
    co_return;
  }
  if (auto* start = std::get_if<inbound::SessionStart>(&*parsed)) {
    log::info(log::kRelay, "session.start",
              {{"session_id", start->session_id}, {"mobile_hostname", start->mobile_hostname}});
    set_tray_state(*ctx.tray, RelayState::Paired);
  } else if (std::holds_alternative<inbound::SessionEnd>(*parsed)) {
    log::info(log::kRelay, "session.end");
    set_tray_state(*ctx.tray, RelayState::Idle);
  } else if (auto* state = std::get_if<inbound::State>(&*parsed)) {
    log::debug(log::kRelay, "state.update", {{"state", wire_name(state->state)}});
    set_tray_state(*ctx.tray, state->state);
  } else if (auto* err = std::get_if<inbound::Error>(&*parsed)) {
    log::warn(log::kRelay, "relay.server_error", {{"message", err->message}});
  } else if (auto* sealed = std::get_if<inbound::SealedOp>(&*parsed)) {
    co_await handle_sealed(ctx, conn, std::move(*sealed));
  } else if (auto* op = std::get_if<inbound::Op>(&*parsed)) {
    // Once a phone is paired, whoever can reach the relay must not be able to type in its stead.
    if (ctx.phones && ctx.phones->requires_sealing()) {
      log::warn(log::kRelay, "seal.refused", {{"op_id", op->op_id}, {"reason", "plain operation"}});
      co_await acknowledge_now(*conn, std::move(op->op_id), AckStatus::Denied);
      co_return;
    }
    co_await perform(ctx, conn, std::move(op->op_id), std::move(op->op));
  }
}

// Name resolution, TCP, TLS for "wss", then the upgrade, all within one limit. An empty result
// means connected.
template <class Ws>
asio::awaitable<std::optional<SessionOutcome>> open(Connection<Ws>& conn, const Target& t, const SessionLimits& limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.connect;
  auto fail = [](std::string_view step, const error_code& ec) {
    return SessionOutcome::failure(is_time_out(ec) ? std::string(kConnectTimedOut) : step_error(step, ec));
  };
  auto& tcp_stream = beast::get_lowest_layer(conn.ws);

  conn.connect_limit.expires_at(deadline);
  auto [rec, endpoints] = co_await resolve_until(t.host, t.port, conn.connect_limit);
  if (rec) co_return fail("resolve", rec);
  tcp_stream.expires_at(deadline);
  auto [cec, ep] = co_await tcp_stream.async_connect(endpoints, kTuple);
  if (cec) co_return fail("connect", cec);
  // Errors here only mean the socket was shut meanwhile; the next step reports that.
  error_code ignored;
  tcp_stream.socket().set_option(tcp::no_delay(true), ignored);
  (void)set_keepalive(tcp_stream.socket().native_handle(), limits.keepalive);

  if constexpr (std::is_same_v<Ws, TlsWs>) {
    auto& stream = conn.ws.next_layer();
    if (auto v = tls::verify_server(stream, t.host); !v) co_return SessionOutcome::failure("tls: " + v.error());
    auto [tec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
    if (tec) co_return fail("tls", tec);
  }

  // The plain RFC 6455 request: nothing beyond Host, Upgrade, Connection and the Sec-WebSocket pair.
  conn.ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  websocket::response_type res;
  auto [hec] = co_await conn.ws.async_handshake(res, t.host_header, t.path_query, kTuple);
  if (hec == websocket::error::upgrade_declined) {
    unsigned status = res.result_int();
    log::warn(log::kRelay, "relay.upgrade_rejected", {{"status", status}});
    if (status == 401 || status == 403) co_return SessionOutcome::auth_rejected();
    co_return SessionOutcome::failure(std::string(kUpgradeRejected) + std::to_string(status));
  }
  if (hec) co_return fail("handshake", hec);
  // Connected: no time-out from here on. A silent peer is found by keepalive, a stalled close by
  // the closing limit.
  tcp_stream.expires_never();
  forget_cancelled_deadlines(conn.connect_limit);
  co_return std::nullopt;
}

// How a session ended that got past the upgrade.
inline SessionOutcome upgraded(SessionOutcome outcome) {
  outcome.upgraded = true;
  return outcome;
}

template <class Ws>
asio::awaitable<SessionOutcome> connect_and_serve(SessionCtx ctx, std::shared_ptr<Connection<Ws>> conn,
                                                  std::shared_ptr<RelayControl> control, SessionLimits limits,
                                                  Target target, std::optional<std::string> hostname) {
  // The closer holds no share: once the session and its acknowledgements are gone it does nothing.
  auto close = [weak = std::weak_ptr<Connection<Ws>>(conn), strand = conn->strand] {
    asio::post(strand, [weak] {
      if (auto c = weak.lock()) c->shut();
    });
  };
  std::optional<RelayControl::Registration> registration;
  if (control) registration.emplace(control->attach(ctx.cancelled, close, ctx.has_token));
  auto ended = [&] { return ctx.cancelled->load(std::memory_order_acquire); };
  // An operation still in progress for this connection stops at its next step once it is gone.
  struct MarkEnded {
    std::shared_ptr<std::atomic<bool>> flag;
    ~MarkEnded() { flag->store(true, std::memory_order_release); }
  } mark_ended{ctx.connection_ended};

  // One message, one frame, also for a long acknowledgement.
  conn->ws.auto_fragment(false);
  conn->ws.read_message_max(kMaxRelayMessage);
  auto failed = co_await open(*conn, target, limits);
  if (ended()) co_return SessionOutcome::clean();
  if (failed) co_return std::move(*failed);

  log::info(log::kRelay, "relay.connected");
  set_tray_state(*ctx.tray, RelayState::Paired);
  conn->ws.text(true);
  // A close frame is known here, not by the read's error: the teardown after it can end in EOF, a
  // truncated TLS stream, a reset or the closing limit.
  conn->ws.control_callback([c = conn.get(), limit = limits.close](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) c->close_frame_received(limit);
  });

  std::string subscribe = encode_outbound(outbound::Subscribe{ctx.cfg->session_id, hostname, std::string(platform_os())});
  if (auto ec = co_await send_text(*conn, subscribe)) {
    if (ended()) co_return upgraded(SessionOutcome::clean());
    co_return upgraded(SessionOutcome::failure(step_error("subscribe", ec)));
  }

  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await conn->ws.async_read(buffer, kTuple);
    if (ended()) co_return upgraded(SessionOutcome::clean());
    if (conn->close_received) {
      log::info(log::kRelay, "relay.close_received");
      co_return upgraded(SessionOutcome::clean());
    }
    if (is_end_of_stream(ec)) co_return upgraded(SessionOutcome::clean());
    if (ec) co_return upgraded(SessionOutcome::failure(step_error("read", ec)));
    // Binary frames are ignored; pings and pongs never reach here.
    if (conn->ws.got_text()) {
      auto data = buffer.cdata();
      co_await handle_text(ctx, conn, std::string_view(static_cast<const char*>(data.data()), data.size()));
    }
    buffer.clear();
  }
}

// The whole life of one connection to `target`, over plain TCP or over TLS.
asio::awaitable<SessionOutcome> serve_plain(SessionCtx ctx, Strand strand, std::shared_ptr<RelayControl> control,
                                            SessionLimits limits, Target target, std::optional<std::string> hostname);
asio::awaitable<SessionOutcome> serve_tls(SessionCtx ctx, Strand strand, std::shared_ptr<RelayControl> control,
                                          SessionLimits limits, Target target, std::optional<std::string> hostname);

}  // namespace heron::relay_connection
