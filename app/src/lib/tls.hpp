// Client-side TLS for the account calls and the relay. The trust roots are compiled in from the
// build's PEM bundle (CMake: HERON_CA_BUNDLE); the system store is never consulted. Every
// connection sends SNI and verifies the server's name.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/verify_mode.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace heron::tls {

namespace ssl = boost::asio::ssl;

// A new client context trusting the compiled-in roots, plus `extra_root_pem` when it is not empty
// (tests pass their own CA here). Peer verification is on. The error is OpenSSL's text.
std::expected<std::shared_ptr<ssl::context>, std::string> make_client_context(std::string_view extra_root_pem = {});

// The context the program's connections share, made on first use from the compiled-in roots and the
// extra root set below. Null only if the compiled-in roots could not be loaded.
std::shared_ptr<ssl::context> client_context();

// Adds a root that the shared context trusts from now on, besides the compiled-in ones (tests use
// their throwaway CA with it). An empty text removes it again. The error is OpenSSL's text.
std::expected<void, std::string> set_extra_root(std::string pem);

// set_extra_root with the PEM file at `path` (HERON_EXTRA_CA). An empty path changes nothing. Logs
// "tls.extra_root" when the root is trusted, "tls.extra_root_failed" (WARN) when the file cannot be
// read or holds no usable certificate; the compiled-in roots stay in use either way.
void trust_extra_root_file(const std::string& path);

// True for an IPv4 or IPv6 address literal.
bool is_ip_address(std::string_view host);

// Turns on SNI and host-name verification for `host` (a name or an IP address) on a TLS stream
// (asio::ssl::stream or beast::ssl_stream), before its handshake.
template <class SslStream>
std::expected<void, std::string> verify_server(SslStream& stream, const std::string& host) {
  stream.set_verify_mode(ssl::verify_peer);
  // SNI carries host names only; an address is still checked against the certificate below.
  if (!is_ip_address(host) && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
    return std::unexpected(std::string("cannot set the TLS server name"));
  }
  stream.set_verify_callback(ssl::host_name_verification(host));
  return {};
}

}  // namespace heron::tls
