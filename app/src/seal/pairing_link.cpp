#include "seal/pairing_link.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "lib/text.hpp"

namespace heron::seal {

std::expected<std::string, std::string> pairing_link(std::string_view api_base, std::string_view session_id,
                                                     const PairingOffer& offer) {
  auto parsed = boost::urls::parse_absolute_uri(api_base);
  if (!parsed) return std::unexpected("the server's address is not a URL: " + parsed.error().message());
  boost::urls::url url(*parsed);
  if (url.scheme() != "https" && url.scheme() != "http") {
    return std::unexpected("the server's address is not an http or https URL");
  }
  url.set_path("/");
  url.remove_query();
  std::string fragment = "pair=1&session=";
  text::append_form_encoded(fragment, session_id);
  fragment += "&key=" + to_base64url(offer.desktop);
  fragment += "&secret=" + to_base64url(offer.secret);
  url.set_encoded_fragment(fragment);
  return std::string(url.buffer());
}

}  // namespace heron::seal
