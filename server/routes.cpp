#include "routes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "crypto.hpp"
#include "log.hpp"
#include "phone_app.hpp"

namespace heron::server {
namespace {

using asio::use_awaitable;

std::optional<json::object> body_object(const Request& req) {
  error_code ec;
  auto v = json::parse(req.body(), ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

const json::string* string_member(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v ? v->if_string() : nullptr;
}

Response bad_request(const Request& req, std::string_view why) {
  return json_response(req, http::status::bad_request, json::object{{"message", why}});
}

// The database did not answer (it restarts, the network to it dropped): a 503, which clients take
// as "try again", never as a refusal of their credentials.
Response server_error(const Request& req, const StoreError& e) {
  log_warn("storage.failed", e.text());
  return json_response(req, http::status::service_unavailable,
                       json::object{{"message", "storage failure: the account database is unavailable, try again shortly"}});
}

Response tokens_response(const Request& req, const TokenPair& t) {
  return json_response(req, http::status::ok, json::object{{"accessToken", t.access}, {"refreshToken", t.refresh}});
}

// A plain function rather than a lambda: GCC 12 mishandles a coroutine lambda's captures.
asio::awaitable<bool> verify_on_pool(std::string hash, std::string typed) { co_return verify_password(hash, typed); }

asio::awaitable<Response> login(const Request& req, Service& svc, const std::string& client) {
  auto body = body_object(req);
  auto* email = body ? string_member(*body, "email") : nullptr;
  auto* password = body ? string_member(*body, "password") : nullptr;
  auto* device_type = body ? string_member(*body, "deviceType") : nullptr;
  if (!email || !password) co_return bad_request(req, "expected {\"email\",\"password\",\"deviceType\"}");
  if (!device_type || (*device_type != "desktop" && *device_type != "phone")) {
    co_return bad_request(req, "deviceType must be desktop or phone");
  }
  // Guessing is slowed down per address and per account; an attempt before its time is refused
  // without looking at the password.
  const auto now = Throttle::Clock::now();
  const std::string by_address = "address " + client, by_account = "account " + ascii_lower(*email);
  auto wait = std::max(svc.throttle.wait_before_attempt(by_address, now), svc.throttle.wait_before_attempt(by_account, now));
  if (wait.count() > 0) co_return too_many(req, wait);

  auto account = svc.accounts.store().find_account(std::string(*email));
  if (!account) co_return server_error(req, account.error());
  std::string hash = *account ? (*account)->password_hash : std::string();
  std::string typed(*password);
  // Over a tenth of a second of one core: off the network thread, on the hashing threads.
  bool ok = co_await asio::co_spawn(svc.hashing, verify_on_pool(std::move(hash), std::move(typed)), use_awaitable);
  if (!ok) {
    svc.throttle.failed(by_address, Throttle::Clock::now());
    svc.throttle.failed(by_account, Throttle::Clock::now());
    co_return json_response(req, http::status::unauthorized, json::object{{"message", "invalid credentials"}});
  }
  svc.throttle.succeeded(by_address);
  svc.throttle.succeeded(by_account);
  auto kind = *device_type == "phone" ? DeviceKind::Phone : DeviceKind::Desktop;
  auto tokens = svc.accounts.sign_in((*account)->id, kind);
  if (!tokens) co_return server_error(req, tokens.error());
  if (svc.config.verbose) log_info("login.ok", "device kind " + std::string(device_kind_name(kind)));
  co_return tokens_response(req, *tokens);
}

Response refresh(const Request& req, Service& svc, const std::string& client) {
  const std::string by_address = "address " + client;
  if (auto wait = svc.throttle.wait_before_attempt(by_address, Throttle::Clock::now()); wait.count() > 0) {
    return too_many(req, wait);
  }
  auto body = body_object(req);
  auto* token = body ? string_member(*body, "refreshToken") : nullptr;
  if (!token) return bad_request(req, "expected {\"refreshToken\"}");
  auto r = svc.accounts.refresh(std::string(*token));
  if (!r) return server_error(req, r.error());
  switch (r->kind) {
    case Rotation::Kind::Rotated:
      svc.throttle.succeeded(by_address);
      return tokens_response(req, r->tokens);
    case Rotation::Kind::Reused:
      // Whoever holds the device's current tokens is cut off too: the pair may be the stolen one.
      svc.hub.disconnect({r->owner.device_id});
      log_warn("refresh.reused", "a used-up refresh token was presented again; device " +
                                     std::to_string(r->owner.device_id) + " is signed out");
      svc.throttle.failed(by_address, Throttle::Clock::now());
      return json_response(req, http::status::unauthorized,
                           json::object{{"message", "refresh token already used; sign in again"}});
    case Rotation::Kind::Unknown:
      break;
  }
  svc.throttle.failed(by_address, Throttle::Clock::now());
  return json_response(req, http::status::unauthorized, json::object{{"message", "invalid refresh token"}});
}

Response healthz(const Request& req, Service& svc) {
  auto version = svc.accounts.store().schema_version();
  if (!version) {
    return json_response(req, http::status::service_unavailable,
                         json::object{{"status", "storage unavailable"}, {"error", version.error().text()}});
  }
  if (svc.cluster && !svc.cluster->ready() && !svc.stopping) {
    return json_response(req, http::status::service_unavailable, json::object{{"status", "routing unavailable"}});
  }
  // With several instances, the connections this one holds (the Hub also holds stand-ins for
  // other instances' connections).
  return json_response(req, http::status::ok,
                       json::object{{"status", svc.stopping ? "stopping" : "ok"},
                                    {"desktops", svc.cluster ? svc.cluster->desktop_count() : svc.hub.desktop_count()},
                                    {"phones", svc.cluster ? svc.cluster->phone_count() : svc.hub.phone_count()}});
}

Response app_file(const Request& req, const Service& svc, std::string_view path, const AppFile& file) {
  auto res = text_response(req, 200, file.body, file.type);
  if (path == "/sw.js") {
    // The worker fetches the shell into its cache, nothing else.
    res.set("Content-Security-Policy", "default-src 'none'; connect-src 'self'");
  } else {
    res.set("Content-Security-Policy", svc.app->policy());
  }
  res.set("Referrer-Policy", "no-referrer");
  return res;
}

// The account's desktops connected now, for the phone to choose from: {"desktops":[{"sessionId",
// "hostname"}]}. The caller shows itself by its access token (Authorization: Bearer).
Response desktops(const Request& req, Service& svc, const std::string& client) {
  const std::string by_address = "address " + client;
  if (auto wait = svc.throttle.wait_before_attempt(by_address, Throttle::Clock::now()); wait.count() > 0) {
    return too_many(req, wait);
  }
  constexpr std::string_view kBearer = "Bearer ";
  auto header = req.find(http::field::authorization);
  std::optional<TokenOwner> owner;
  if (header != req.end() && header->value().starts_with(kBearer)) {
    auto found = svc.accounts.authenticate(std::string(header->value().substr(kBearer.size())));
    if (!found) return server_error(req, found.error());
    owner = *found;
  }
  if (!owner) {
    svc.throttle.failed(by_address, Throttle::Clock::now());
    return json_response(req, http::status::unauthorized, json::object{{"message", "missing, unknown or expired token"}});
  }
  svc.throttle.succeeded(by_address);
  // With several instances: the groups this one is home of, and its own desktops whose groups
  // live elsewhere. A desktop on a third instance, in a group homed on a fourth, is not seen here;
  // the phone learns its state when it connects to the session.
  std::map<std::string, json::value> found;
  auto add = [&](const std::vector<DesktopEntry>& entries) {
    for (auto& d : entries) found.try_emplace(d.session_id, d.hostname);
  };
  add(svc.hub.desktops_of(owner->account_id));
  if (svc.cluster) add(svc.cluster->desktops_of(owner->account_id));
  json::array list;
  for (auto& [session, hostname] : found) list.emplace_back(json::object{{"sessionId", session}, {"hostname", hostname}});
  return json_response(req, http::status::ok, json::object{{"desktops", std::move(list)}});
}

void record(const Request& req, Service& svc) {
  svc.dev->requests.emplace_back(json::object{{"method", std::string(req.method_string())},
                                              {"path", std::string(req.target())},
                                              {"headers", header_list(req)},
                                              {"body", req.body()}});
}

}  // namespace

json::array header_list(const Request& req) {
  json::array out;
  for (auto& field : req) out.emplace_back(json::array{std::string(field.name_string()), std::string(field.value())});
  return out;
}

Response json_response(const Request& req, http::status status, const json::value& body) {
  return text_response(req, static_cast<unsigned>(status), json::serialize(body), "application/json");
}

Response text_response(const Request& req, unsigned status, std::string body, std::string_view type) {
  Response res{static_cast<http::status>(status), req.version()};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

Response too_many(const Request& req, std::chrono::milliseconds wait) {
  auto res = json_response(req, http::status::too_many_requests,
                           json::object{{"message", "too many failed attempts, try again later"}});
  res.set(http::field::retry_after, std::to_string((wait.count() + 999) / 1000));
  return res;
}

asio::awaitable<std::optional<Response>> handle_http(const Request& req, Service& svc, const std::string& client) {
  auto target = std::string_view(req.target());
  auto path = target.substr(0, target.find('?'));
  auto method = req.method();

  if (method == http::verb::get) {
    if (auto* file = svc.app->find(path)) co_return app_file(req, svc, path, *file);
  }
  if (method == http::verb::get && path == "/desktops") co_return desktops(req, svc, client);
  if (method == http::verb::get && path == "/healthz") co_return healthz(req, svc);
  if (method == http::verb::get && path == "/heron-ca.crt" && !svc.ca_pem.empty()) {
    co_return text_response(req, 200, svc.ca_pem, "application/x-x509-ca-cert");
  }
  if (method == http::verb::post && (path == "/login" || path == "/auth/refresh")) {
    const bool is_login = path == "/login";
    if (svc.dev) {
      record(req, svc);
      auto endpoint = is_login ? DevScript::Endpoint::Login : DevScript::Endpoint::Refresh;
      if (auto delay = svc.dev->take_delay(endpoint)) {
        asio::steady_timer timer(co_await asio::this_coro::executor, *delay);
        (void)co_await timer.async_wait(asio::as_tuple(use_awaitable));
      }
      if (auto f = svc.dev->take_failure(endpoint)) {
        if (f->hang) co_return std::nullopt;
        co_return text_response(req, f->status, f->body, "text/plain; charset=utf-8");
      }
    }
    if (is_login) co_return co_await login(req, svc, client);
    co_return refresh(req, svc, client);
  }
  if (path.starts_with("/dev/") && svc.dev) {
    // The scripting drives every desktop without a password: only for whoever knows this run's
    // secret, which a page from another origin cannot put in a header.
    auto given = req.find("X-Heron-Dev-Secret");
    if (given == req.end() || !same_secret(given->value(), svc.dev->secret)) {
      co_return json_response(req, http::status::forbidden, json::object{{"message", "missing or wrong X-Heron-Dev-Secret"}});
    }
    co_return co_await handle_dev(req, svc);
  }
  co_return json_response(req, http::status::not_found, json::object{{"message", "not found"}});
}

}  // namespace heron::server
