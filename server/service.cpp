/*
 * Holds the shared service logic. It builds the host and origin names the server answers to and
 * checks request headers against them. It finds a client's address behind trusted proxies, uses up
 * the development mode's scripted failures and delays, and loads the TLS context. learn_addresses
 * must run after the port is bound, because host_allowed and origin_allowed only look up the sets
 * it fills.
 */
#include "service.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

namespace heron::server {
namespace {

// Strips spaces and tabs at both ends; an all-blank string gives an empty one.
std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Only bytes A to Z change, so non-ASCII bytes pass through untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Returns the scripted failure and counts one use, removing it after its times-th use. With times
// 2, two calls return it and the third gets nullopt; times 0 or less is still returned once.
std::optional<DevScript::Failure> DevScript::take_failure(Endpoint e) {
  auto it = failures.find(e);
  if (it == failures.end()) return std::nullopt;
  // The copy is taken before the decrement, so the caller sees the count before this use.
  auto f = it->second;
  if (--it->second.times <= 0) failures.erase(it);
  return f;
}

// Counts uses exactly as take_failure does.
std::optional<std::chrono::milliseconds> DevScript::take_delay(Endpoint e) {
  auto it = delays.find(e);
  if (it == delays.end()) return std::nullopt;
  auto d = it->second.delay;
  if (--it->second.times <= 0) delays.erase(it);
  return d;
}

// In the development mode with no configured value, free_failures is 1 << 30, so tests are not
// throttled; otherwise the default is 5.
Service::Service(ServerConfig cfg, Store& store, asio::thread_pool& hashing_pool, std::optional<DevScript> dev_script)
    : config(std::move(cfg)),
      accounts(store, {config.access_token_ttl, config.refresh_token_ttl}),
      hub(dev_script.has_value()),
      throttle(Throttle::Settings{.free_failures = config.failures_before_throttle.value_or(dev_script ? 1 << 30 : 5)}),
      hashing(hashing_pool),
      dev(std::move(dev_script)) {
  if (!dev) return;
  // A scripted operation's waiter gets the acknowledgement that carries its op id.
  hub.on_ack = [this](const json::object& ack) {
    // Acks without a string opId, or for an op nobody waits on, are ignored.
    auto* id = ack.if_contains("opId");
    if (!id || !id->is_string()) return;
    auto it = dev->waiters.find(std::string(id->as_string()));
    if (it == dev->waiters.end()) return;
    it->second->ack = ack;
    // Cancelling the timer ends the waiter's pending wait early, with ack already filled in.
    it->second->timer.cancel();
    dev->waiters.erase(it);
  };
}

void Service::learn_addresses(unsigned short port) {
  const bool secure = tls != nullptr;
  const std::string scheme = secure ? "https://" : "http://";
  const std::string p = std::to_string(port);
  auto add = [&](const std::string& host_and_port) {
    hosts.insert(ascii_lower(host_and_port));
    origins.insert(ascii_lower(scheme + host_and_port));
  };
  error_code ec;
  // A listen value that is not an address literal, such as a host name, adds nothing here.
  auto address = asio::ip::make_address(config.listen, ec);
  if (!ec && !address.is_unspecified()) {
    // IPv6 addresses are bracketed, as they appear in a Host header.
    add(address.is_v6() ? "[" + address.to_string() + "]:" + p : address.to_string() + ":" + p);
  }
  if (!ec && (address.is_loopback() || address.is_unspecified())) {
    for (auto name : {"localhost", "127.0.0.1", "[::1]"}) add(std::string(name) + ":" + p);
  }
  for (auto& url : config.public_url) {
    // public_url entries that do not parse as absolute URIs are skipped.
    auto u = boost::urls::parse_absolute_uri(url);
    if (!u) continue;
    std::string host = ascii_lower(u->encoded_host_and_port());
    std::string origin = ascii_lower(std::string(u->scheme()) + "://" + host);
    hosts.insert(host);
    origins.insert(origin);
    // A browser leaves the default port out; accept the other spelling too.
    if (!u->has_port()) hosts.insert(host + (u->scheme() == "https" ? ":443" : ":80"));
  }
}

bool Service::host_allowed(std::string_view host) const { return hosts.contains(ascii_lower(host)); }

bool Service::origin_allowed(std::optional<std::string_view> origin) const {
  return !origin || origins.contains(ascii_lower(*origin));
}

std::string Service::client_address(const std::string& peer, std::optional<std::string_view> forwarded_for) const {
  auto trusted = [&](const std::string& a) {
    return std::find(config.trusted_proxies.begin(), config.trusted_proxies.end(), a) != config.trusted_proxies.end();
  };
  // A header from an untrusted peer is ignored entirely.
  if (!forwarded_for || !trusted(peer)) return peer;
  // Each proxy appends the address it received from: the last entry not added by a proxy of ours
  // is the client. Entries left of it are the client's own claims and are not believed.
  std::string_view list = *forwarded_for;
  std::string client = peer;
  while (!list.empty()) {
    auto comma = list.rfind(',');
    auto entry = trim(comma == std::string_view::npos ? list : list.substr(comma + 1));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(0, comma);
    error_code ec;
    auto a = asio::ip::make_address(entry, ec);
    // An entry that is not an IP address stops the walk and keeps the last address found, which is
    // the peer if this was the first entry.
    if (ec) break;
    // to_string gives the address's standard spelling before it is compared with trusted_proxies.
    client = a.to_string();
    if (!trusted(client)) break;
  }
  return client;
}

// Only TLS 1.2 and later remain after the options switch off SSLv2, SSLv3, TLS 1.0 and 1.1. Each
// load error names the file that failed.
std::expected<std::shared_ptr<asio::ssl::context>, std::string> load_tls(const ServerConfig& cfg) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  error_code ec;
  ctx->use_certificate_chain_file(cfg.tls_cert.string(), ec);
  if (ec) return std::unexpected(cfg.tls_cert.string() + ": " + ec.message());
  ctx->use_private_key_file(cfg.tls_key.string(), asio::ssl::context::pem, ec);
  if (ec) return std::unexpected(cfg.tls_key.string() + ": " + ec.message());
  return ctx;
}

}  // namespace heron::server
