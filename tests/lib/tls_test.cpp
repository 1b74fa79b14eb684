// The TLS helper against the development server over HTTPS: the compiled-in roots plus a test root
// are trusted, the server's name is checked, and nothing else is trusted.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "lib/tls.hpp"
#include "support/devserver.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"
#include "support/tls_certs.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using heron::test::DevServer;
using heron::test::TlsCerts;

// Handshake with 127.0.0.1:port presenting `host` as the expected name; the error, if any.
beast::error_code handshake(asio::ssl::context& ctx, unsigned short port, const std::string& host) {
  asio::io_context io;
  beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
  beast::get_lowest_layer(stream).connect({asio::ip::make_address("127.0.0.1"), port});
  EXPECT_TRUE(heron::tls::verify_server(stream, host));
  beast::error_code ec;
  stream.handshake(asio::ssl::stream_base::client, ec);
  return ec;
}

TEST(Tls, TrustsTheExtraRootAndChecksTheServerName) {
  TlsCerts certs;
  DevServer right(certs.devserver_args());
  DevServer other(certs.devserver_args(/*other_host=*/true));

  auto with_root = heron::tls::make_client_context(certs.ca_pem());
  ASSERT_TRUE(with_root) << with_root.error();
  EXPECT_FALSE(handshake(**with_root, right.port(), "127.0.0.1")) << "IP address in the certificate";
  EXPECT_FALSE(handshake(**with_root, right.port(), "localhost")) << "host name in the certificate";
  EXPECT_TRUE(handshake(**with_root, other.port(), "127.0.0.1")) << "a certificate for another name is refused";

  auto without_root = heron::tls::make_client_context();
  ASSERT_TRUE(without_root) << without_root.error();
  EXPECT_TRUE(handshake(**without_root, right.port(), "127.0.0.1")) << "the test CA is not trusted by default";
}

TEST(Tls, SharedContextTakesTheExtraRoot) {
  TlsCerts certs;
  DevServer dev(certs.devserver_args());
  ASSERT_TRUE(heron::tls::set_extra_root(certs.ca_pem()));
  EXPECT_FALSE(handshake(*heron::tls::client_context(), dev.port(), "127.0.0.1"));
  ASSERT_TRUE(heron::tls::set_extra_root(""));
  EXPECT_TRUE(handshake(*heron::tls::client_context(), dev.port(), "127.0.0.1"));
}

// HERON_EXTRA_CA names a file: its root is trusted for the right name only; a file that is missing
// or holds no certificate is reported and changes nothing.
TEST(Tls, ExtraRootFromAFile) {
  TlsCerts certs;
  DevServer right(certs.devserver_args());
  DevServer other(certs.devserver_args(/*other_host=*/true));
  heron::test::TempHome home;
  heron::test::write_file(home.path() / "not-a-cert.pem", "hello");
  heron::test::LogCapture logs;
  for (auto bad : {(home.path() / "missing.pem").string(), (home.path() / "not-a-cert.pem").string()}) {
    heron::tls::trust_extra_root_file(bad);
    EXPECT_TRUE(handshake(*heron::tls::client_context(), right.port(), "127.0.0.1")) << bad;
  }
  const auto failed = logs.matching("tls.extra_root_failed");
  EXPECT_EQ(failed.size(), 2u);
  for (const auto& line : failed) EXPECT_NE(line.find(" WARN "), std::string::npos) << "failure records are WARN: " << line;

  heron::tls::trust_extra_root_file(certs.ca_cert().string());
  EXPECT_EQ(logs.matching("tls.extra_root path=").size(), 1u);
  EXPECT_FALSE(handshake(*heron::tls::client_context(), right.port(), "127.0.0.1"));
  EXPECT_TRUE(handshake(*heron::tls::client_context(), other.port(), "127.0.0.1")) << "a wrong host is still refused";
  ASSERT_TRUE(heron::tls::set_extra_root(""));
}

TEST(Tls, RefusesAnExtraRootThatIsNotPem) {
  auto ctx = heron::tls::make_client_context("not a certificate");
  ASSERT_FALSE(ctx);
  EXPECT_TRUE(ctx.error().starts_with("extra root: ")) << ctx.error();
}

}  // namespace
