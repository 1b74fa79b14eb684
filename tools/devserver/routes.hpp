// The plain HTTP side of the development server: the account service, the scripting endpoints
// and the phone page.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <string_view>

#include "state.hpp"

namespace heron::devserver {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The answer to one request from `remote` (the client's address); nullopt means "never answer" (a
// canned hang).
asio::awaitable<std::optional<Response>> handle_http(const Request& req, State& state, const std::string& remote);

// The request's headers as [[name, value], …] in the order they came.
json::array header_list(const Request& req);

Response json_response(const Request& req, http::status status, const json::value& body);
Response text_response(const Request& req, unsigned status, std::string body, std::string_view type);

// The phone page, compiled in.
std::string_view phone_page();
// The page as served: on a LAN server it asks the phone to sign in.
std::string phone_page_for(const Options& opts);

}  // namespace heron::devserver
