// A one-shot HTTP(S) client for the account calls: one POST of a JSON body on a fresh connection,
// status and whole body read back. It sends exactly the headers it is given plus Host,
// Content-Type and Content-Length; nothing of its own (no user agent).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace heron {

struct HttpReply {
  unsigned status = 0;
  std::string body;  // raw bytes
};

struct HttpTimeouts {
  std::chrono::milliseconds connect;   // resolve, TCP connect and TLS handshake together
  std::chrono::milliseconds response;  // sending the request and reading the whole answer
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// POSTs `json_body` to an http or https URL. The error is a short text naming the step that failed
// ("connect: Connection refused", "response timed out", …). TLS uses tls::client_context().
boost::asio::awaitable<std::expected<HttpReply, std::string>> post_json(std::string url, const HttpHeaders& headers,
                                                                        std::string json_body, HttpTimeouts limits);

// GETs an http or https URL, the same way.
boost::asio::awaitable<std::expected<HttpReply, std::string>> get(std::string url, HttpTimeouts limits);

}  // namespace heron
