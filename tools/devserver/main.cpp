// heron-devserver: the account service and the relay in one process, for running and testing the
// receiver on one machine. See README.md for its flags and endpoints.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdlib>
#include <boost/asio/ssl/context.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>

#include "server.hpp"

namespace {

using namespace heron::devserver;

constexpr std::string_view kUsage =
    "usage: heron-devserver [--host 127.0.0.1] [--port 8787] [--accounts FILE] [--token-ttl SECONDS]\n"
    "                       [--token-file FILE] [--tls-cert FILE --tls-key FILE] [--lan [--ca-cert FILE]]\n"
    "                       [--verbose]\n";

[[noreturn]] void fail(std::string_view why) {
  std::cerr << "heron-devserver: " << why << "\n" << kUsage;
  std::exit(2);
}

std::map<std::string, std::string> read_accounts(const std::string& file) {
  std::ifstream in(file);
  if (!in) fail("cannot read " + file);
  std::stringstream text;
  text << in.rdbuf();
  error_code ec;
  auto v = json::parse(text.str(), ec);
  std::map<std::string, std::string> accounts;
  auto* list = !ec && v.is_object() ? v.as_object().if_contains("accounts") : nullptr;
  if (!list || !list->is_array()) fail(file + ": expected {\"accounts\":[{\"email\":…,\"password\":…}]}");
  for (auto& a : list->as_array()) {
    auto* o = a.if_object();
    auto* email = o ? o->if_contains("email") : nullptr;
    auto* password = o ? o->if_contains("password") : nullptr;
    if (!email || !email->is_string() || !password || !password->is_string()) fail(file + ": bad account entry");
    accounts[std::string(email->as_string())] = std::string(password->as_string());
  }
  return accounts;
}

Options parse_args(int argc, char** argv) {
  Options o;
  bool own_accounts = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(std::string(a) + " needs a value");
      return argv[++i];
    };
    try {
      if (a == "--host") o.host = value();
      else if (a == "--port") o.port = static_cast<unsigned short>(std::stoul(value()));
      else if (a == "--accounts") {
        o.accounts = read_accounts(value());
        own_accounts = true;
      }
      else if (a == "--token-ttl") o.token_ttl = std::chrono::seconds(std::stol(value()));
      else if (a == "--token-file") o.token_file = value();
      else if (a == "--tls-cert") o.tls_cert = value();
      else if (a == "--tls-key") o.tls_key = value();
      else if (a == "--verbose") o.verbose = true;
      else if (a == "--lan") o.lan = true;
      else if (a == "--ca-cert") {
        auto file = value();
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        if (!in || text.str().find("-----BEGIN CERTIFICATE-----") == std::string::npos) fail("cannot read " + file);
        o.ca_pem = text.str();
      }
      else if (a == "--help" || a == "-h") {
        std::cout << kUsage;
        std::exit(0);
      } else fail("unknown argument " + std::string(a));
    } catch (const std::logic_error&) {
      fail("bad value for " + std::string(a));
    }
  }
  if (o.tls_cert.empty() != o.tls_key.empty()) fail("--tls-cert and --tls-key go together");
  // Whoever reaches the server can type on the desktops connected to it: beyond loopback only with
  // the protections of --lan, over TLS and with accounts of one's own, never the built-in one.
  error_code ec;
  auto address = asio::ip::make_address(o.host, ec);
  if (ec) fail("bad --host " + o.host);
  if (!address.is_loopback() && !o.lan) fail("--host " + o.host + " is not a loopback address: that needs --lan");
  if (o.lan && o.tls_cert.empty()) fail("--lan needs --tls-cert and --tls-key");
  if (o.lan && !own_accounts) fail("--lan needs --accounts: the built-in demo account is not for a network");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  State state(parse_args(argc, argv));
  const auto& opts = state.options();
  asio::io_context ctx(1);

  std::unique_ptr<asio::ssl::context> tls;
  if (!opts.tls_cert.empty()) {
    tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    error_code ec;
    tls->use_certificate_chain_file(opts.tls_cert, ec);
    if (!ec) tls->use_private_key_file(opts.tls_key, asio::ssl::context::pem, ec);
    if (ec) fail("TLS certificate or key: " + ec.message());
  }

  error_code ec;
  auto address = asio::ip::make_address(opts.host, ec);
  if (ec) fail("bad --host " + opts.host);
  asio::ip::tcp::acceptor acceptor(ctx);
  asio::ip::tcp::endpoint endpoint(address, opts.port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail("cannot listen on " + opts.host + ":" + std::to_string(opts.port) + ": " + ec.message());

  auto bound = acceptor.local_endpoint();
  auto host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
  std::printf("heron-devserver listening on %s://%s:%u\n", tls ? "https" : "http", host.c_str(),
              static_cast<unsigned>(bound.port()));
  std::fflush(stdout);
  if (opts.lan) {
    std::cerr << "heron-devserver: LAN mode, protections on:\n"
                 "  - phones sign in: /ws in the phone role needs a valid access token\n"
                 "  - a desktop receives operations only from phones of its own account\n"
                 "  - the /dev/ scripting endpoints are not served\n"
                 "  - failed sign-ins are slowed down: each one makes the next attempt from that address wait,\n"
                 "    1 s at first, doubling up to 60 s\n"
                 "  - requests are not recorded\n";
  } else {
    std::cerr << "heron-devserver: loopback mode: no sign-in for phones, /dev/ scripting endpoints served\n";
  }

  asio::signal_set signals(ctx, SIGINT, SIGTERM);
  signals.async_wait([&](error_code, int) { ctx.stop(); });
  asio::co_spawn(ctx, accept_loop(std::move(acceptor), tls.get(), state), asio::detached);
  ctx.run();
  // Stopped by a signal. Nothing needs saving, and the sessions' channels must not be torn down
  // after the io_context they belong to: leave at once.
  std::fflush(nullptr);
  std::_Exit(0);
}
