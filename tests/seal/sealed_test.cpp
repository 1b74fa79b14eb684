/*
 * Tests the sealing primitives: channel keys derived separately for each direction, and boxes that
 * open only with the exact key, direction, counter and parties they were sealed with. Further
 * tests cover size buckets that hide text length, the pairing key and short authentication string,
 * fixed known-answer vectors and base64url coding. Every test uses fresh key pairs from Pair,
 * except the known-answer test, which builds deterministic keys from fixed seeds.
 */
#include "seal/sealed.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

namespace heron::seal {
namespace {

struct Pair {
  KeyPair phone = generate_key_pair();
  KeyPair desktop = generate_key_pair();
  // Members initialise in declaration order, so `parties` reads both public keys after they are
  // generated.
  Parties parties{.phone = phone.public_key, .desktop = desktop.public_key};
};

class Sealed : public ::testing::Test {
 protected:
  // Runs once before the suite's tests, so no test runs unless ready() succeeds.
  static void SetUpTestSuite() { ASSERT_TRUE(ready()); }
};

TEST_F(Sealed, BothEndsDeriveTheSameKeyForEachDirectionAndOpenWhatTheOtherSealed) {
  Pair p;
  auto desk = desktop_channel(p.desktop, p.phone.public_key);
  auto phone = phone_channel(p.phone, p.desktop.public_key);
  ASSERT_TRUE(desk && phone);
  EXPECT_EQ(desk->to_desktop, phone->to_desktop);
  EXPECT_EQ(desk->to_phone, phone->to_phone);
  // Distinct keys per direction mean a box sent one way cannot be reflected back as if sent the
  // other way.
  EXPECT_NE(desk->to_desktop, desk->to_phone);

  std::string op = R"({"opId":"a1","op":{"kind":"insert","text":"Grüße 👋"}})";
  // The same counter, 7, must be given when sealing and opening.
  auto box = seal(phone->to_desktop, Direction::ToDesktop, 7, p.parties, op);
  ASSERT_TRUE(box);
  EXPECT_EQ(open(desk->to_desktop, Direction::ToDesktop, 7, p.parties, *box), op);

  auto ack = seal(desk->to_phone, Direction::ToPhone, 7, p.parties, R"({"status":"injected"})");
  ASSERT_TRUE(ack);
  EXPECT_EQ(open(phone->to_phone, Direction::ToPhone, 7, p.parties, *ack), R"({"status":"injected"})");
}

TEST_F(Sealed, ABoxOpensOnlyWithExactlyTheInputsItWasSealedWith) {
  Pair p, other;
  auto keys = *desktop_channel(p.desktop, p.phone.public_key);
  auto box = *seal(keys.to_desktop, Direction::ToDesktop, 42, p.parties, "hello");

  // Each case below changes exactly one input, and every change must make open fail.
  EXPECT_FALSE(open(keys.to_desktop, Direction::ToDesktop, 43, p.parties, box)) << "renumbered";
  EXPECT_FALSE(open(keys.to_desktop, Direction::ToPhone, 42, p.parties, box)) << "turned around";
  EXPECT_FALSE(open(keys.to_phone, Direction::ToDesktop, 42, p.parties, box)) << "the other direction's key";
  EXPECT_FALSE(open(keys.to_desktop, Direction::ToDesktop, 42, other.parties, box)) << "another pair";
  Parties swapped{.phone = p.parties.desktop, .desktop = p.parties.phone};
  EXPECT_FALSE(open(keys.to_desktop, Direction::ToDesktop, 42, swapped, box)) << "roles swapped";
  EXPECT_FALSE(open(keys.to_desktop, Direction::ToDesktop, 42, p.parties, box.substr(0, box.size() - 1)))
      << "truncated";
  EXPECT_FALSE(open(keys.to_desktop, Direction::ToDesktop, 42, p.parties, box + '\0')) << "extended";
  EXPECT_FALSE(open(keys.to_desktop, Direction::ToDesktop, 42, p.parties, "")) << "empty";
  // Flips a bit at the first, middle and last byte.
  for (std::size_t at : {std::size_t{0}, box.size() / 2, box.size() - 1}) {
    auto flipped = box;
    flipped[at] ^= 0x01;
    EXPECT_FALSE(open(keys.to_desktop, Direction::ToDesktop, 42, p.parties, flipped)) << "bit flipped at " << at;
  }
  EXPECT_EQ(open(keys.to_desktop, Direction::ToDesktop, 42, p.parties, box), "hello");
}

TEST_F(Sealed, BoxesComeInSizeBucketsSoTheirLengthHidesTheTextsLength) {
  Pair p;
  auto keys = *desktop_channel(p.desktop, p.phone.public_key);
  struct Case {
    std::size_t plaintext, bucket;
  } cases[] = {{0, 256},         {1, 256},          {255, 256},        {256, 1024},
               {1023, 1024},     {1024, 4096},      {65535, 65536},    {65536, 262144},
               {262143, 262144}, {262144, 0},       {1 << 20, 0}};
  for (auto c : cases) {
    // A text exactly a bucket's size moves to the next bucket: 255 bytes give 256, but 256 give
    // 1024; from 262144 bytes up no bucket fits, shown as 0, and seal fails.
    EXPECT_EQ(bucket_size(c.plaintext), c.bucket) << c.plaintext << " bytes";
    auto box = seal(keys.to_desktop, Direction::ToDesktop, 1, p.parties, std::string(c.plaintext, 'x'));
    if (c.bucket == 0) {
      EXPECT_FALSE(box) << c.plaintext << " bytes fit no bucket";
      continue;
    }
    ASSERT_TRUE(box);
    // Every box is its bucket plus a fixed 16 bytes, e.g. a 1-byte text yields 272 bytes.
    EXPECT_EQ(box->size(), c.bucket + 16) << c.plaintext << " bytes";
    // Opening removes the padding and returns the original length.
    EXPECT_EQ(open(keys.to_desktop, Direction::ToDesktop, 1, p.parties, *box)->size(), c.plaintext);
  }
}

TEST_F(Sealed, PairingKeyAndShortStringAgreeOnlyWithTheSameSecretAndKeys) {
  Pair p, intruder;
  auto secret = generate_pairing_secret();
  auto at_desktop = desktop_pairing_key(p.desktop, p.phone.public_key, secret);
  auto at_phone = phone_pairing_key(p.phone, p.desktop.public_key, secret);
  ASSERT_TRUE(at_desktop && at_phone);
  EXPECT_EQ(*at_desktop, *at_phone);

  auto sas = short_authentication_string(p.parties, secret);
  // Seven characters with a space at index 3, in the form "126 313" seen in the vectors.
  EXPECT_EQ(sas.size(), 7u);
  EXPECT_EQ(sas[3], ' ');

  auto guessed = generate_pairing_secret();
  EXPECT_NE(*phone_pairing_key(p.phone, p.desktop.public_key, guessed), *at_desktop) << "a guessed secret";
  // A relay that puts its own key in the phone's place gets neither the key nor, almost surely, the string.
  EXPECT_NE(*phone_pairing_key(intruder.phone, p.desktop.public_key, secret), *at_desktop);
  Parties substituted{.phone = intruder.phone.public_key, .desktop = p.desktop.public_key};
  EXPECT_NE(short_authentication_string(substituted, secret), sas);
}

// The phone's half (server/phone/seal.mjs) is checked against the same vectors.
TEST_F(Sealed, KnownAnswersSharedWithThePhonesImplementation) {
  // Filling the seed with one byte gives the same key pair on every run, so expected values can be
  // fixed.
  auto from_seed = [](std::uint8_t fill) {
    std::array<std::uint8_t, crypto_kx_SEEDBYTES> seed;
    seed.fill(fill);
    KeyPair kp;
    crypto_kx_seed_keypair(kp.public_key.data(), kp.secret_key.data(), seed.data());
    return kp;
  };
  auto hex_digest = [](const auto& bytes) {
    // A 16-byte generic hash keeps the expected value short; the box itself is not compared.
    std::array<std::uint8_t, 16> digest;
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size(), nullptr, 0);
    // 32 hex digits plus the terminating null.
    char hex[33];
    sodium_bin2hex(hex, sizeof hex, digest.data(), digest.size());
    return std::string(hex);
  };
  auto phone = from_seed(1), desktop = from_seed(2);
  PairingSecret secret;
  secret.fill(3);
  Parties parties{.phone = phone.public_key, .desktop = desktop.public_key};

  auto keys = *desktop_channel(desktop, phone.public_key);
  auto box = *seal(keys.to_desktop, Direction::ToDesktop, 5, parties, R"({"opId":"k","op":{"kind":"newLine"}})");
  // A fixed digest can match only if seal's output depends on nothing but its inputs.
  EXPECT_EQ(hex_digest(box), "9c1b50788b2e65ca27fb6574d9bb67e7");
  EXPECT_EQ(short_authentication_string(parties, secret), "126 313");
  auto pairing = *desktop_pairing_key(desktop, phone.public_key, secret);
  EXPECT_EQ(hex_digest(std::string_view(reinterpret_cast<const char*>(pairing.data()), pairing.size())),
            "95d9c98b93153be7750d7174785c8c0a");
}

TEST_F(Sealed, AKeyThatIsNoUsableCurvePointIsRefused) {
  Pair p;
  PublicKey zero{};
  EXPECT_FALSE(desktop_channel(p.desktop, zero));
  EXPECT_FALSE(desktop_pairing_key(p.desktop, zero, generate_pairing_secret()));
}

TEST_F(Sealed, Base64urlRoundTripsAndRefusesOtherAlphabets) {
  std::vector<std::uint8_t> bytes{0xfb, 0xff, 0x00, 0x10, 0x3e};
  auto text = to_base64url(bytes);
  // 0xfb 0xff encode as "-_", the URL alphabet, and the output has no '=' padding.
  EXPECT_EQ(text, "-_8AED4");
  EXPECT_EQ(from_base64url(text), bytes);
  EXPECT_EQ(from_base64url(""), std::vector<std::uint8_t>{});
  // The standard alphabet's '+' and '/', padding, a space and any other character are each
  // refused.
  for (auto bad : {"+/8AED4", "-_8AED4=", "-_8A ED4", "-_8AED4!"}) EXPECT_FALSE(from_base64url(bad)) << bad;
}

}  // namespace
}  // namespace heron::seal
