#include "routes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace heron::devserver {
namespace {

constexpr std::chrono::milliseconds kDefaultAckWait{10'000};

std::optional<json::object> body_object(const Request& req) {
  error_code ec;
  auto v = json::parse(req.body(), ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

std::string member_or(const json::object& o, std::string_view key, std::string fallback) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : fallback;
}

Response bad_request(const Request& req, std::string_view why) {
  return json_response(req, http::status::bad_request, json::object{{"error", why}});
}

Response failure_response(const Request& req, const CannedFailure& f) {
  return text_response(req, f.status, f.body, "text/plain; charset=utf-8");
}

Response tokens_response(const Request& req, State& state, const std::string& email) {
  auto [access, refresh] = state.issue(email);
  return json_response(req, http::status::ok, json::object{{"accessToken", access}, {"refreshToken", refresh}});
}

void record(const Request& req, State& state) {
  state.record_request(json::object{{"method", std::string(req.method_string())},
                                    {"path", std::string(req.target())},
                                    {"headers", header_list(req)},
                                    {"body", req.body()}});
}

Response login(const Request& req, State& state, const std::string& remote) {
  auto body = body_object(req);
  if (!body) return bad_request(req, "body is not a JSON object");
  // On a LAN server each failed attempt from an address makes the next one wait, longer each time;
  // an attempt before its time is refused without looking at the password.
  const bool throttled = state.options().lan;
  const auto now = Clock::now();
  if (throttled) {
    if (auto wait = state.throttle().wait_before_attempt(remote, now); wait.count() > 0) {
      auto res = json_response(req, http::status::too_many_requests,
                               json::object{{"message", "too many failed sign-ins, try again later"}});
      res.set(http::field::retry_after, std::to_string((wait.count() + 999) / 1000));
      return res;
    }
  }
  auto email = member_or(*body, "email", "");
  if (!state.password_ok(email, member_or(*body, "password", ""))) {
    if (throttled) state.throttle().failed(remote, now);
    return json_response(req, http::status::unauthorized, json::object{{"message", "invalid credentials"}});
  }
  if (throttled) state.throttle().succeeded(remote);
  return tokens_response(req, state, email);
}

Response refresh(const Request& req, State& state) {
  auto body = body_object(req);
  if (!body) return bad_request(req, "body is not a JSON object");
  auto email = state.take_refresh(member_or(*body, "refreshToken", ""));
  if (!email) return json_response(req, http::status::unauthorized, json::object{{"message", "invalid refresh token"}});
  return tokens_response(req, state, *email);
}

asio::awaitable<Response> dev_op(const Request& req, State& state, const json::object& body) {
  auto* op = body.if_contains("op");
  if (!op) co_return bad_request(req, "missing op");
  auto desktop = state.current_desktop(member_or(body, "sessionId", "dev"));
  if (!desktop) co_return json_response(req, http::status::not_found, json::object{{"error", "no desktop"}});
  std::optional<std::string> wanted_id;
  if (auto* id = body.if_contains("opId"); id && id->is_string()) wanted_id = std::string(id->as_string());
  auto wait = kDefaultAckWait;
  if (auto* t = body.if_contains("timeoutMs"); t && t->is_int64()) wait = std::chrono::milliseconds(t->as_int64());

  auto waiter = std::make_shared<AckWaiter>(co_await asio::this_coro::executor);
  // One thread runs everything: the ack cannot arrive before this coroutine waits below.
  auto op_id = state.send_op(*desktop, *op, wanted_id);
  state.add_waiter(op_id, waiter);
  waiter->timer.expires_after(wait);
  co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!waiter->ack) {
    state.remove_waiter(op_id);
    co_return json_response(req, http::status::gateway_timeout, json::object{{"error", "no ack"}, {"opId", op_id}});
  }
  co_return json_response(req, http::status::ok, *waiter->ack);
}

Response dev_frame(const Request& req, State& state, const json::object& body, Outgoing::Kind kind,
                   std::string_view data_key) {
  auto desktop = state.current_desktop(member_or(body, "sessionId", "dev"));
  if (!desktop) return json_response(req, http::status::not_found, json::object{{"error", "no desktop"}});
  post(*desktop->out, {kind, data_key.empty() ? std::string() : member_or(body, data_key, "")});
  return json_response(req, http::status::ok, json::object{});
}

Response dev_fail(const Request& req, State& state, const json::object& body) {
  auto name = member_or(body, "endpoint", "");
  Endpoint e;
  if (name == "login") e = Endpoint::Login;
  else if (name == "refresh") e = Endpoint::Refresh;
  else if (name == "ws") e = Endpoint::Ws;
  else return bad_request(req, "endpoint must be login, refresh or ws");
  CannedFailure f;
  if (auto* s = body.if_contains("status"); s && s->is_int64()) f.status = static_cast<unsigned>(s->as_int64());
  f.body = member_or(body, "body", "");
  f.times = 1;
  if (auto* t = body.if_contains("times"); t && t->is_int64()) f.times = static_cast<int>(t->as_int64());
  if (auto* h = body.if_contains("hang"); h && h->is_bool()) f.hang = h->as_bool();
  state.set_failure(e, f);
  return json_response(req, http::status::ok, json::object{});
}

Response dev_delay(const Request& req, State& state, const json::object& body) {
  auto name = member_or(body, "endpoint", "");
  Endpoint e;
  if (name == "login") e = Endpoint::Login;
  else if (name == "refresh") e = Endpoint::Refresh;
  else return bad_request(req, "endpoint must be login or refresh");
  CannedDelay d;
  if (auto* ms = body.if_contains("ms"); ms && ms->is_int64()) d.delay = std::chrono::milliseconds(ms->as_int64());
  d.times = 1;
  if (auto* t = body.if_contains("times"); t && t->is_int64()) d.times = static_cast<int>(t->as_int64());
  state.set_delay(e, d);
  return json_response(req, http::status::ok, json::object{});
}

}  // namespace

json::array header_list(const Request& req) {
  json::array out;
  for (auto& field : req) {
    out.emplace_back(json::array{std::string(field.name_string()), std::string(field.value())});
  }
  return out;
}

Response json_response(const Request& req, http::status status, const json::value& body) {
  return text_response(req, static_cast<unsigned>(status), json::serialize(body), "application/json");
}

Response text_response(const Request& req, unsigned status, std::string body, std::string_view type) {
  Response res{static_cast<http::status>(status), req.version()};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

std::string phone_page_for(const Options& opts) {
  std::string page(phone_page());
  if (opts.lan) {
    static constexpr std::string_view kOpen = R"(data-sign-in="off")";
    if (auto at = page.find(kOpen); at != std::string::npos) page.replace(at, kOpen.size(), R"(data-sign-in="on")");
  }
  return page;
}

asio::awaitable<std::optional<Response>> handle_http(const Request& req, State& state, const std::string& remote) {
  auto target = std::string_view(req.target());
  auto path = target.substr(0, target.find('?'));
  auto method = req.method();
  const bool lan = state.options().lan;

  if (method == http::verb::get && (path == "/" || path == "/index.html")) {
    co_return text_response(req, 200, phone_page_for(state.options()), "text/html; charset=utf-8");
  }
  if (method == http::verb::get && path == "/heron-ca.crt" && !state.options().ca_pem.empty()) {
    co_return text_response(req, 200, state.options().ca_pem, "application/x-x509-ca-cert");
  }
  if (method == http::verb::post && (path == "/login" || path == "/auth/refresh")) {
    // A LAN server keeps no record of requests: their bodies carry passwords.
    if (!lan) record(req, state);
    bool is_login = path == "/login";
    auto endpoint = is_login ? Endpoint::Login : Endpoint::Refresh;
    if (auto delay = state.take_delay(endpoint)) {
      asio::steady_timer timer(co_await asio::this_coro::executor, *delay);
      (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (auto f = state.take_failure(endpoint)) {
      if (f->hang) co_return std::nullopt;
      co_return failure_response(req, *f);
    }
    co_return is_login ? login(req, state, remote) : refresh(req, state);
  }
  // The scripting endpoints drive every desktop without a password: only for a loopback server.
  if (lan) co_return json_response(req, http::status::not_found, json::object{{"error", "not found"}});
  if (method == http::verb::get && path == "/dev/state") {
    co_return json_response(req, http::status::ok, state.to_json());
  }
  if (method == http::verb::post && path.starts_with("/dev/")) {
    auto body = req.body().empty() ? std::optional<json::object>(json::object{}) : body_object(req);
    if (!body) co_return bad_request(req, "body is not a JSON object");
    if (path == "/dev/op") co_return co_await dev_op(req, state, *body);
    if (path == "/dev/send") co_return dev_frame(req, state, *body, Outgoing::Kind::Text, "frame");
    if (path == "/dev/ping") co_return dev_frame(req, state, *body, Outgoing::Kind::Ping, "payload");
    if (path == "/dev/close") {
      auto* hang_up = body->if_contains("hangUp");
      auto kind = hang_up && hang_up->is_bool() && hang_up->as_bool() ? Outgoing::Kind::CloseHangUp : Outgoing::Kind::Close;
      co_return dev_frame(req, state, *body, kind, "");
    }
    if (path == "/dev/drop") co_return dev_frame(req, state, *body, Outgoing::Kind::Drop, "");
    if (path == "/dev/fail") co_return dev_fail(req, state, *body);
    if (path == "/dev/delay") co_return dev_delay(req, state, *body);
    if (path == "/dev/expire") {
      state.expire_all();
      co_return json_response(req, http::status::ok, json::object{});
    }
  }
  co_return json_response(req, http::status::not_found, json::object{{"error", "not found"}});
}

}  // namespace heron::devserver
