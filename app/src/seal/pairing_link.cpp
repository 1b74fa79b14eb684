/*
 * Builds the address a phone opens to pair. The server's base URL is parsed as an absolute URI and
 * only its scheme and authority are kept. A root fragment is then appended carrying the session id
 * (form-encoded) and the desktop key and secret (base64url). Any path, query or fragment in
 * `api_base` is dropped.
 */
#include "seal/pairing_link.hpp"

#include <boost/url/parse.hpp>

#include "lib/text.hpp"

namespace heron::seal {

std::expected<std::string, std::string> pairing_link(std::string_view api_base, std::string_view session_id,
                                                     const PairingOffer& offer) {
  auto parsed = boost::urls::parse_absolute_uri(api_base);
  if (!parsed) return std::unexpected("the server's address is not a URL: " + parsed.error().message());
  const auto& url = *parsed;
  if (url.scheme() != "https" && url.scheme() != "http") {
    return std::unexpected("the server's address is not an http or https URL");
  }
  if (url.encoded_host().empty()) return std::unexpected("the server's address names no host");
  std::string link = std::string(url.scheme()) + "://" + std::string(url.encoded_authority()) + "/#pair=1&session=";
  text::append_form_encoded(link, session_id);
  link += "&key=" + to_base64url(offer.desktop);
  link += "&secret=" + to_base64url(offer.secret);
  return link;
}

}  // namespace heron::seal
