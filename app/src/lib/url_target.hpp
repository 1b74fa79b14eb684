// Where an http(s) or ws(s) URL points, as our clients connect to it and name it in a request: the
// host and port to connect to, the Host header and the request target.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace heron {

struct UrlTarget {
  bool tls = false;
  std::string host;         // to connect to and to verify, without brackets
  std::string port;         // the URL's, or the scheme's default (443 with TLS, 80 without)
  std::string host_header;  // host[:port] as the URL spells it
  std::string path_query;   // the path ("/" when empty) and the query
};

// `plain` and `secure` are the two schemes accepted ("http" and "https", "ws" and "wss"). The
// error: "invalid URL: …", "unsupported URL scheme: …" or "invalid URL: no host".
std::expected<UrlTarget, std::string> url_target(std::string_view url, std::string_view plain,
                                                 std::string_view secure);

}  // namespace heron
