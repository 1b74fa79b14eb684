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

// Time limits of one request; running out of time is an error like any other. The defaults are
// the account calls'; tests shorten them.
struct HttpLimits {
  std::chrono::milliseconds connect{10'000};   // name resolution, TCP connect and TLS handshake together
  std::chrono::milliseconds response{20'000};  // sending the request and reading the whole answer
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// POSTs `json_body` to an http or https URL. The error is a short text naming the step that failed
// ("connect: Connection refused", "response: timed out", …). TLS uses tls::client_context().
boost::asio::awaitable<std::expected<HttpReply, std::string>> post_json(std::string url, const HttpHeaders& headers,
                                                                        std::string json_body, HttpLimits limits);

// GETs an http or https URL, the same way.
boost::asio::awaitable<std::expected<HttpReply, std::string>> get(std::string url, HttpLimits limits);

}  // namespace heron
