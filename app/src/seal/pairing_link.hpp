// The address a phone opens to pair with this desktop: the phone app, which the server serves at
// its root, with the pairing in the URL fragment, which browsers never send to any server:
//   https://server.example/#pair=1&session=<session id>&key=<desktop key>&secret=<secret>
// (form-encoded; key and secret in base64url). The QR code the desktop shows holds this address.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "seal/paired_phones.hpp"

namespace heron::seal {

// The error names what is wrong with `api_base`, which must be an absolute http(s) URL.
std::expected<std::string, std::string> pairing_link(std::string_view api_base, std::string_view session_id,
                                                     const PairingOffer& offer);

}  // namespace heron::seal
