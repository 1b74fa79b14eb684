/*
 * Drives a browser page over the Chrome DevTools Protocol. The constructor polls the debugger's
 * /json/list over HTTP until a page whose URL starts with the prefix appears, then opens a
 * WebSocket to that page's debugger URL. evaluate sends Runtime.evaluate with a fresh id and reads
 * until the reply carrying that id, and wait_true repeats evaluate until it yields true or the
 * time runs out. All I/O blocks on the Impl's own io_context.
 */
#include "support/cdp_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <stdexcept>
#include <thread>

namespace heron::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

unsigned short free_tcp_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

namespace {

// One HTTP/1.1 GET to loopback, returning the body; connection and parse errors throw.
std::string http_get(unsigned short port, const std::string& target) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  http::write(socket, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(socket, buf, res);
  return res.body();
}

}  // namespace

struct CdpPage::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
};

CdpPage::CdpPage(unsigned short port, const std::string& url_prefix, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
  std::string ws_url;
  auto until = std::chrono::steady_clock::now() + timeout;
  // Errors while the debugger is not up yet are swallowed and retried every 200 ms until the
  // timeout; when several pages match, the last one listed wins.
  while (ws_url.empty()) {
    try {
      auto list = boost::json::parse(http_get(port, "/json/list"));
      for (const auto& t : list.as_array()) {
        const auto& o = t.as_object();
        if (o.at("type").as_string() == "page" && o.at("url").as_string().starts_with(url_prefix) &&
            o.contains("webSocketDebuggerUrl")) {
          ws_url = std::string(o.at("webSocketDebuggerUrl").as_string());
        }
      }
    } catch (const std::exception&) {
      // not listening yet
    }
    if (ws_url.empty()) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("no page " + url_prefix + " to debug");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  // value() throws on a malformed URL; only its port and path are used, and the socket always goes
  // to 127.0.0.1.
  auto url = boost::urls::parse_uri(ws_url).value();
  impl_->ws.next_layer().connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(url.port_number())));
  impl_->ws.handshake(std::string(url.encoded_host_and_port()), std::string(url.encoded_path()));
}

CdpPage::~CdpPage() {
  beast::error_code ec;
  // The error_code form keeps the destructor from throwing when the page or browser is already
  // gone.
  impl_->ws.close(websocket::close_code::normal, ec);
}

boost::json::value CdpPage::evaluate(const std::string& expression) {
  // Ids rise with each call, so a reply is matched to its request by id alone.
  const int id = next_id_++;
  boost::json::object msg{{"id", id},
                          {"method", "Runtime.evaluate"},
                          {"params", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}}};
  impl_->ws.write(asio::buffer(boost::json::serialize(msg)));
  while (true) {
    beast::flat_buffer buf;
    impl_->ws.read(buf);
    auto v = boost::json::parse(beast::buffers_to_string(buf.data()));
    const auto& o = v.as_object();
    // Messages without this id, such as protocol events or replies to other ids, are read and
    // dropped.
    if (!o.contains("id") || o.at("id").to_number<int>() != id) continue;  // events
    const auto& result = o.at("result").as_object();
    if (result.contains("exceptionDetails")) {
      throw std::runtime_error("script threw: " + boost::json::serialize(result.at("exceptionDetails")));
    }
    const auto& r = result.at("result").as_object();
    // A result with no "value" field, such as undefined, comes back as a null JSON value.
    return r.contains("value") ? r.at("value") : boost::json::value();
  }
}

bool CdpPage::wait_true(const std::string& expression, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto v = evaluate(expression);
    // Only a boolean true ends the wait; truthy values such as 1 do not, and an exception from
    // evaluate propagates.
    if (v.is_bool() && v.as_bool()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace heron::test
