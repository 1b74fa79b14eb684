#include "lib/url_target.hpp"

#include <boost/url/parse.hpp>
#include <cctype>

namespace heron {

std::expected<UrlTarget, std::string> url_target(std::string_view url, std::string_view plain,
                                                 std::string_view secure) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::unexpected("invalid URL: " + u.error().message());
  // Schemes are case-insensitive.
  std::string scheme(u->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  UrlTarget t;
  if (scheme == secure) {
    t.tls = true;
  } else if (scheme != plain) {
    return std::unexpected("unsupported URL scheme: " + std::string(u->scheme()));
  }
  t.host = u->host_address();
  if (t.host.empty()) return std::unexpected(std::string("invalid URL: no host"));
  t.port = u->has_port() ? std::string(u->port()) : std::string(t.tls ? "443" : "80");
  t.host_header = std::string(u->encoded_host_and_port());
  t.path_query = u->encoded_path().empty() ? std::string("/") : std::string(u->encoded_path());
  if (u->has_query()) t.path_query += "?" + std::string(u->encoded_query());
  return t;
}

}  // namespace heron
