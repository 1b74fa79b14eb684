// The HTTP side of the server: the account service (/login, /auth/refresh), /healthz, the phone
// app and the desktops it can reach (/desktops), and in the development mode the test scripting
// under /dev/.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <string_view>

#include "service.hpp"

namespace heron::server {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The answer to one request from `client` (its address); nullopt means "never answer" (a scripted
// hang of the development mode).
asio::awaitable<std::optional<Response>> handle_http(const Request& req, Service& svc, const std::string& client);

// The development mode's /dev/ endpoints; the caller has checked the secret.
asio::awaitable<Response> handle_dev(const Request& req, Service& svc);

// The request's headers as [[name, value], …] in the order they came.
json::array header_list(const Request& req);

Response json_response(const Request& req, http::status status, const json::value& body);
Response text_response(const Request& req, unsigned status, std::string body, std::string_view type);
// 429 with Retry-After in whole seconds.
Response too_many(const Request& req, std::chrono::milliseconds wait);

}  // namespace heron::server
