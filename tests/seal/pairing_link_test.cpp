// The address in the pairing QR code: the phone app at the server's root, the pairing in the
// fragment only, and nothing of the server's own path or query carried over.
#include "seal/pairing_link.hpp"

#include <gtest/gtest.h>

namespace heron::seal {
namespace {

PairingOffer fixed_offer() {
  PairingOffer offer;
  for (std::size_t i = 0; i < offer.desktop.size(); ++i) offer.desktop[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < offer.secret.size(); ++i) offer.secret[i] = static_cast<std::uint8_t>(0xF0 + i);
  return offer;
}

TEST(PairingLink, ThePairingTravelsInTheFragmentOfThePhoneAppsAddress) {
  const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  const std::string secret = "8PHy8_T19vf4-fr7_P3-_w";
  struct Case {
    std::string api_base, session, expected;
  };
  const Case cases[] = {
      {"https://api.heron.example", "desk-1",
       "https://api.heron.example/#pair=1&session=desk-1&key=" + key + "&secret=" + secret},
      // The account service's own path and query are not the phone app's.
      {"http://127.0.0.1:8787/api?x=1", "dev", "http://127.0.0.1:8787/#pair=1&session=dev&key=" + key + "&secret=" + secret},
      // A session id cannot add or change a parameter.
      {"https://h.example:8443", "a b&secret=x#y", "https://h.example:8443/#pair=1&session=a+b%26secret%3Dx%23y&key=" +
                                                         key + "&secret=" + secret},
  };
  for (const auto& c : cases) {
    auto link = pairing_link(c.api_base, c.session, fixed_offer());
    ASSERT_TRUE(link) << c.api_base << ": " << link.error();
    EXPECT_EQ(*link, c.expected);
  }
}

TEST(PairingLink, AServerAddressThatIsNoHttpUrlIsAnError) {
  for (const char* bad : {"", "api.heron.example", "ftp://h.example/", "https://exa mple.com"}) {
    EXPECT_FALSE(pairing_link(bad, "s", fixed_offer())) << bad;
  }
}

}  // namespace
}  // namespace heron::seal
