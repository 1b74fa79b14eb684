// The development mode's test scripting: operations sent to a desktop and their acknowledgements
// awaited, raw frames, pings, closes and drops, canned failures and delays of the account service,
// a record of what desktops and account requests did (GET /dev/state), and a new version of the
// phone app (POST /dev/app-version).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "routes.hpp"

namespace heron::server {
namespace {

// How long /dev/op waits for the acknowledgement when the body has no integer "timeoutMs".
constexpr std::chrono::milliseconds kDefaultAckWait{10'000};

// A member that is missing or not a string gives the fallback, so {"sessionId": 5} targets session
// "dev" just like an absent one.
std::string member_or(const json::object& o, std::string_view key, std::string fallback) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : fallback;
}

Response bad_request(const Request& req, std::string_view why) {
  return json_response(req, http::status::bad_request, json::object{{"error", why}});
}

Response no_desktop(const Request& req) {
  return json_response(req, http::status::not_found, json::object{{"error", "no desktop"}});
}

// Sends body.op to the session's latest connected desktop and answers with its acknowledgement, or
// with 504 and the op id when none came within the wait.
asio::awaitable<Response> dev_op(const Request& req, Service& svc, const json::object& body) {
  auto* op = body.if_contains("op");
  if (!op) co_return bad_request(req, "missing op");
  auto desktop = svc.hub.latest_desktop(member_or(body, "sessionId", "dev"));
  if (!desktop) co_return no_desktop(req);
  std::optional<std::string> wanted_id;
  // A non-string opId is ignored, and Hub::send_op then makes one up, such as "dev-3".
  if (auto* id = body.if_contains("opId"); id && id->is_string()) wanted_id = std::string(id->as_string());
  auto wait = kDefaultAckWait;
  if (auto* t = body.if_contains("timeoutMs"); t && t->is_int64()) wait = std::chrono::milliseconds(t->as_int64());

  auto waiter = std::make_shared<DevScript::AckWaiter>(co_await asio::this_coro::executor);
  // One thread runs everything: the ack cannot arrive before this coroutine waits below.
  auto op_id = svc.hub.send_op(*desktop, *op, wanted_id);
  // Registered under the id actually used; a second request with the same opId replaces the
  // earlier waiter in the map.
  svc.dev->waiters[op_id] = waiter;
  // Both expiry and cancellation end the wait below, since as_tuple hands back cancellation as an
  // error instead of throwing it; only whether `ack` was filled decides the answer.
  waiter->timer.expires_after(wait);
  (void)co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!waiter->ack) {
    svc.dev->waiters.erase(op_id);
    co_return json_response(req, http::status::gateway_timeout, json::object{{"error", "no ack"}, {"opId", op_id}});
  }
  co_return json_response(req, http::status::ok, *waiter->ack);
}

// Queues one frame of `kind` on the session's latest connected desktop without waiting for it to
// be written; an empty data_key sends no data, as for closes and drops, otherwise the named body
// member or "".
Response dev_frame(const Request& req, Service& svc, const json::object& body, Outgoing::Kind kind,
                   std::string_view data_key) {
  auto desktop = svc.hub.latest_desktop(member_or(body, "sessionId", "dev"));
  if (!desktop) return no_desktop(req);
  post(*desktop->out, {kind, data_key.empty() ? std::string() : member_or(body, data_key, "")});
  return json_response(req, http::status::ok, json::object{});
}

// Delays cannot target the WebSocket upgrade: their caller passes false, and "ws" then yields
// nullopt like an unknown name.
std::optional<DevScript::Endpoint> endpoint_named(std::string_view name, bool ws_too) {
  if (name == "login") return DevScript::Endpoint::Login;
  if (name == "refresh") return DevScript::Endpoint::Refresh;
  if (name == "ws" && ws_too) return DevScript::Endpoint::Ws;
  return std::nullopt;
}

// A missing or non-integer "times" means one occurrence.
int times_of(const json::object& body) {
  auto* t = body.if_contains("times");
  return t && t->is_int64() ? static_cast<int>(t->as_int64()) : 1;
}

// "hang" and "status" keep Failure's defaults when they are absent or of another JSON type.
Response dev_fail(const Request& req, Service& svc, const json::object& body) {
  auto e = endpoint_named(member_or(body, "endpoint", ""), true);
  if (!e) return bad_request(req, "endpoint must be login, refresh or ws");
  DevScript::Failure f;
  if (auto* s = body.if_contains("status"); s && s->is_int64()) f.status = static_cast<unsigned>(s->as_int64());
  f.body = member_or(body, "body", "");
  f.times = times_of(body);
  if (auto* h = body.if_contains("hang"); h && h->is_bool()) f.hang = h->as_bool();
  // A times of 0 or below cancels the endpoint's scripted failure; otherwise the new one replaces
  // whatever was scripted before.
  if (f.times <= 0) svc.dev->failures.erase(*e);
  else svc.dev->failures[*e] = f;
  return json_response(req, http::status::ok, json::object{});
}

Response dev_delay(const Request& req, Service& svc, const json::object& body) {
  auto e = endpoint_named(member_or(body, "endpoint", ""), false);
  if (!e) return bad_request(req, "endpoint must be login or refresh");
  DevScript::Delay d;
  if (auto* ms = body.if_contains("ms"); ms && ms->is_int64()) d.delay = std::chrono::milliseconds(ms->as_int64());
  d.times = times_of(body);
  // As with failures, a times of 0 or below removes the delay, and a missing "ms" keeps Delay's
  // default.
  if (d.times <= 0) svc.dev->delays.erase(*e);
  else svc.dev->delays[*e] = d;
  return json_response(req, http::status::ok, json::object{});
}

}  // namespace

// Routes by path with the query string stripped. GET /dev/state is the only GET, and every other
// route is a POST. An empty body counts as {}, so a bare POST /dev/drop drops session "dev"'s
// desktop.
asio::awaitable<Response> handle_dev(const Request& req, Service& svc) {
  auto target = std::string_view(req.target());
  auto path = target.substr(0, target.find('?'));
  if (req.method() == http::verb::get && path == "/dev/state") {
    co_return json_response(req, http::status::ok,
                            json::object{{"desktops", svc.hub.desktop_records()}, {"requests", svc.dev->requests}});
  }
  if (req.method() != http::verb::post) co_return json_response(req, http::status::not_found, json::object{{"error", "not found"}});
  json::object body;
  if (!req.body().empty()) {
    error_code ec;
    auto v = json::parse(req.body(), ec);
    // A body that parses to an array or a scalar is refused just as malformed JSON is.
    if (ec || !v.is_object()) co_return bad_request(req, "body is not a JSON object");
    body = std::move(v.as_object());
  }
  if (path == "/dev/op") co_return co_await dev_op(req, svc, body);
  if (path == "/dev/send") co_return dev_frame(req, svc, body, Outgoing::Kind::Text, "frame");
  if (path == "/dev/ping") co_return dev_frame(req, svc, body, Outgoing::Kind::Ping, "payload");
  if (path == "/dev/close") {
    auto* hang_up = body.if_contains("hangUp");
    // Only a JSON true for "hangUp" picks the abrupt close; the string "true" gives a normal
    // close.
    auto kind = hang_up && hang_up->is_bool() && hang_up->as_bool() ? Outgoing::Kind::CloseHangUp : Outgoing::Kind::Close;
    co_return dev_frame(req, svc, body, kind, "");
  }
  if (path == "/dev/drop") co_return dev_frame(req, svc, body, Outgoing::Kind::Drop, "");
  if (path == "/dev/fail") co_return dev_fail(req, svc, body);
  if (path == "/dev/delay") co_return dev_delay(req, svc, body);
  if (path == "/dev/app-version") {
    // A new version of the phone app without a new build: installed apps see an update.
    svc.app = std::make_unique<PhoneApp>(member_or(body, "salt", ""));
    co_return json_response(req, http::status::ok, json::object{{"version", svc.app->version()}});
  }
  if (path == "/dev/expire") {
    // The store's error text goes back to the script with a 500.
    if (auto r = svc.accounts.store().expire_access_tokens(); !r) {
      co_return json_response(req, http::status::internal_server_error, json::object{{"error", r.error().text()}});
    }
    co_return json_response(req, http::status::ok, json::object{});
  }
  co_return json_response(req, http::status::not_found, json::object{{"error", "not found"}});
}

}  // namespace heron::server
