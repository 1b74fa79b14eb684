// A bare WebSocket client of heron-server for its tests: plain or TLS (trusting the test CA),
// either role, reading and writing JSON messages.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <optional>

#include "lib/tls.hpp"
#include "support/devserver.hpp"
#include "support/tls_certs.hpp"

namespace heron::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;

inline constexpr char kDemo[] = "demo@heron.example";
inline constexpr char kDemoPassword[] = "heron-demo";

// The access token of a fresh sign-in ("desktop" or "phone"); empty when refused.
inline std::string sign_in(const DevServer& server, std::string_view device_type, std::string_view email = kDemo,
                           std::string_view password = kDemoPassword) {
  auto r = server.post("/login", {{"email", email}, {"password", password}, {"deviceType", device_type}});
  EXPECT_EQ(r.status, 200u) << email << ": " << r.body;
  return r.status == 200 ? std::string(r.json().at("accessToken").as_string()) : std::string();
}

class WsClient {
 public:
  // Over TLS when the server speaks it; the test CA is then the only root trusted.
  WsClient(const DevServer& server, const TlsCerts* certs = nullptr) : server_(server) {
    if (server.tls()) {
      tls_ = *heron::tls::make_client_context(certs->ca_pem());
      secure_.emplace(io_, *tls_);
    } else {
      plain_.emplace(io_);
    }
  }

  // The upgrade's error (empty on success); `upgrade` holds the server's answer either way.
  beast::error_code connect(const std::string& query, const DevServer::Headers& headers = {}) {
    auto decorate = [headers](websocket::request_type& req) {
      for (auto& [name, value] : headers) req.set(name, value);
    };
    beast::error_code ec;
    const std::string host = "127.0.0.1:" + std::to_string(server_.port());
    asio::ip::tcp::endpoint at{asio::ip::make_address("127.0.0.1"), server_.port()};
    if (plain_) {
      plain_->next_layer().connect(at);
      plain_->set_option(websocket::stream_base::decorator(decorate));
      plain_->handshake(upgrade, host, "/ws?" + query, ec);
    } else {
      beast::get_lowest_layer(*secure_).connect(at);
      EXPECT_TRUE(heron::tls::verify_server(secure_->next_layer(), "127.0.0.1"));
      secure_->next_layer().handshake(asio::ssl::stream_base::client);
      secure_->set_option(websocket::stream_base::decorator(decorate));
      secure_->handshake(upgrade, host, "/ws?" + query, ec);
    }
    return ec;
  }
  void send(const json::value& v) { send_text(json::serialize(v)); }
  void send_text(const std::string& text) {
    if (plain_) plain_->write(asio::buffer(text));
    else secure_->write(asio::buffer(text));
  }
  json::value read() {
    beast::flat_buffer b;
    if (plain_) plain_->read(b);
    else secure_->read(b);
    return json::parse(beast::buffers_to_string(b.data()));
  }
  // The next message, or nullopt when none comes within `limit` or the connection ends (plain
  // connections only). A test that waits for a message that never comes fails instead of hanging.
  std::optional<json::value> read_within(std::chrono::milliseconds limit) {
    beast::flat_buffer b;
    std::optional<beast::error_code> done;
    plain_->async_read(b, [&](beast::error_code ec, std::size_t) { done = ec; });
    io_.restart();
    io_.run_for(limit);
    if (!done) {
      beast::error_code ignored;
      plain_->next_layer().cancel(ignored);
      io_.restart();
      io_.run();
      return std::nullopt;
    }
    if (*done) return std::nullopt;
    return json::parse(beast::buffers_to_string(b.data()));
  }
  // Reads until the connection ends; its error.
  beast::error_code read_until_closed() {
    beast::flat_buffer b;
    beast::error_code ec;
    while (!ec) {
      if (plain_) plain_->read(b, ec);
      else secure_->read(b, ec);
      b.consume(b.size());
    }
    return ec;
  }
  // The code of the close frame the server sent, 0 when none came.
  std::uint16_t close_code() const {
    return static_cast<std::uint16_t>(plain_ ? plain_->reason().code : secure_->reason().code);
  }
  void close() {
    if (plain_) plain_->close(websocket::close_code::normal);
    else secure_->close(websocket::close_code::normal);
  }

  websocket::response_type upgrade;

 private:
  const DevServer& server_;
  asio::io_context io_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::optional<websocket::stream<asio::ip::tcp::socket>> plain_;
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> secure_;
};

}  // namespace heron::test
