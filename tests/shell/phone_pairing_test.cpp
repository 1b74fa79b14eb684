// Pairing from the desktop's side: the QR code the window draws, read as a phone's camera reads
// it, pairs a phone; the window then shows the number both screens show; Forget in the tray ends
// the phone's typing, and the plaintext setting is the user's.
#include "shell/phone_pairing.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>

#include "seal/phone_side.hpp"
#include "shell/qr_read.hpp"
#include "support/fake_app.hpp"
#include "support/temp_home.hpp"

namespace heron::shell {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kNewLine = R"({"opId":"in-1","op":{"kind":"newLine"}})";

// The fragment's parameters of a pairing address (values are base64url or plain ids here, so no
// decoding is needed beyond the split).
std::map<std::string, std::string> fragment_params(const std::string& link) {
  std::map<std::string, std::string> out;
  auto hash = link.find('#');
  if (hash == std::string::npos) return out;
  std::string rest = link.substr(hash + 1);
  std::size_t at = 0;
  while (at <= rest.size()) {
    auto amp = rest.find('&', at);
    auto part = rest.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    auto eq = part.find('=');
    if (eq != std::string::npos) out[part.substr(0, eq)] = part.substr(eq + 1);
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return out;
}

class PhonePairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = seal::PairedPhones::load(home.path() / "phones.json");
    ASSERT_TRUE(loaded) << loaded.error();
    phones = *loaded;
  }
  void sign_in() {
    auth->load([](Credentials& c) {
      c.email = "ann@example.com";
      c.access_token = "a";
      c.refresh_token = "r";
    });
  }
  // The offer the phone learns by scanning the window's QR code.
  seal::PairingOffer scan(const std::string& offer_json) {
    const auto parsed = bj::parse(offer_json);
    const auto& qr = parsed.as_object().at("qr").as_object();
    QrCode code;
    code.size = static_cast<int>(qr.at("size").as_int64());
    for (char c : qr.at("modules").as_string()) code.dark.push_back(c == '1');
    link = test::read_qr(code, home.path() / "qr.pgm");
    auto params = fragment_params(link);
    seal::PairingOffer offer;
    auto key = seal::from_base64url(params["key"]);
    auto secret = seal::from_base64url(params["secret"]);
    EXPECT_TRUE(key && key->size() == offer.desktop.size() && secret && secret->size() == offer.secret.size()) << link;
    if (key && key->size() == offer.desktop.size()) std::copy(key->begin(), key->end(), offer.desktop.begin());
    if (secret && secret->size() == offer.secret.size()) std::copy(secret->begin(), secret->end(), offer.secret.begin());
    return offer;
  }

  test::TempHome home;
  std::shared_ptr<seal::PairedPhones> phones;
  SharedAccount auth = std::make_shared<AccountStore>();
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();
  std::string link;
};

TEST_F(PhonePairingTest, SignedOutNoOfferIsMadeAndTheWindowComesForward) {
  PhonePairing pairing(phones, {}, "https://api.heron.example", "desk-1", auth, app);
  auto offer = pairing.offer();
  ASSERT_FALSE(offer);
  EXPECT_NE(offer.error().find("Sign in first"), std::string::npos);
  EXPECT_EQ(app->window_calls(), std::vector<std::string>{"show_and_focus"});
  EXPECT_FALSE(pairing.page_state());
}

TEST_F(PhonePairingTest, TheCodeInTheWindowPairsThePhoneAndTheWindowShowsTheNumber) {
  sign_in();
  PhonePairing pairing(phones, {}, "https://api.heron.example/v1", "desk-1", auth, app);
  auto offer_json = pairing.offer();
  ASSERT_TRUE(offer_json) << offer_json.error();
  ASSERT_FALSE(app->events().empty());
  EXPECT_EQ(app->events().back().name, "pairing:offer");
  ASSERT_TRUE(pairing.page_state());
  EXPECT_TRUE(bj::parse(*pairing.page_state()).as_object().contains("qr"));
  const auto left = bj::parse(*offer_json).as_object().at("expires_in_ms").as_int64();
  EXPECT_GT(left, 110'000);
  EXPECT_LE(left, 120'000);

  test::TestPhone phone;
  auto offer = scan(*offer_json);
  EXPECT_EQ(link.rfind("https://api.heron.example/#pair=1&session=desk-1&key=", 0), 0u) << link;
  auto admitted = phones->admit(phone.pairing_request(offer));
  ASSERT_TRUE(admitted) << admitted.error().reason;
  ASSERT_TRUE(admitted->paired);
  pairing.paired_callback()(*admitted->paired, admitted->short_authentication_string);
  ASSERT_TRUE(app->wait_for_events(2, 5s));
  EXPECT_EQ(app->events().back().name, "pairing:paired");
  const auto paired = bj::parse(app->events().back().payload).as_object();
  EXPECT_EQ(paired.at("name").as_string(), "Pixel");
  EXPECT_EQ(paired.at("sas").as_string(), admitted->short_authentication_string);
  // A window opened afterwards (its page loading anew) still shows the number, until closed.
  auto state = pairing.page_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(bj::parse(*state).as_object().at("paired").as_object(), paired);
  pairing.close();
  EXPECT_FALSE(pairing.page_state());
  // The code was for one phone.
  EXPECT_FALSE(phones->admit(test::TestPhone{}.pairing_request(offer)));
}

TEST_F(PhonePairingTest, ForgetInTheTrayStopsThePhoneAndPlaintextIsTheUsersChoice) {
  sign_in();
  PhonePairing pairing(phones, {}, "https://api.heron.example", "desk-1", auth, app);
  test::TestPhone phone;
  auto offer = scan(*pairing.offer());
  ASSERT_TRUE(phones->admit(phone.pairing_request(offer)));
  ASSERT_TRUE(phones->admit(phone.sealed(offer.desktop, 1, kNewLine)));
  EXPECT_TRUE(phones->requires_sealing());

  std::vector<std::string> notices;
  auto notify = [&](std::string_view title, std::string_view) { notices.emplace_back(title); };
  EXPECT_TRUE(pairing.on_menu(kMenuAllowPlaintext, notify));
  EXPECT_TRUE(pairing.plaintext_allowed());
  EXPECT_FALSE(phones->requires_sealing());
  EXPECT_TRUE(pairing.on_menu(kMenuAllowPlaintext, notify));
  EXPECT_TRUE(phones->requires_sealing());

  EXPECT_TRUE(pairing.on_menu(std::string(kMenuForgetPrefix) + phone.key_text(), notify));
  EXPECT_TRUE(pairing.phones().empty());
  auto after = phones->admit(phone.sealed(offer.desktop, 2, kNewLine));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().reason, "unknown phone");
  // Also after a restart: the file forgot it too.
  auto reloaded = seal::PairedPhones::load(home.path() / "phones.json");
  ASSERT_TRUE(reloaded);
  EXPECT_TRUE((*reloaded)->phones().empty());
  EXPECT_TRUE(notices.empty());
  EXPECT_FALSE(pairing.on_menu("signout", notify));
}

TEST_F(PhonePairingTest, AnUnreadablePhonesFileIsSaidWhenPairingIsAskedFor) {
  sign_in();
  PhonePairing pairing(nullptr, "phones.json: not what this program writes", "https://h.example", "s", auth, app);
  std::vector<std::string> notices;
  EXPECT_TRUE(pairing.on_menu(kMenuPair, [&](std::string_view, std::string_view text) { notices.emplace_back(text); }));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("not what this program writes"), std::string::npos);
  EXPECT_TRUE(pairing.phones().empty());
}

}  // namespace
}  // namespace heron::shell
