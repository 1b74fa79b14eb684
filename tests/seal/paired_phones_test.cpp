/*
 * Tests the desktop's store of paired phones, driving it with the test phone from phone_side.hpp
 * against a file under a temporary home. A test loads a store from `path`, pairs a phone through
 * offer_pairing and then admit of that phone's pairing request, and then admits sealed envelopes.
 * Each admit yields either the admitted content with a reply sealer or an error whose reason text
 * the tests compare exactly. Loading the same path again checks what the store wrote to disk:
 * phones, counters, the desktop's key pair and the plaintext setting.
 */
#include "seal/paired_phones.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "seal/phone_side.hpp"
#include "support/temp_home.hpp"

namespace heron::seal {
namespace {

using std::chrono::system_clock;

using Phone = test::TestPhone;

constexpr std::string_view kNewLine = R"({"opId":"in-1","op":{"kind":"newLine"}})";

class PairedPhonesTest : public ::testing::Test {
 protected:
  // Every test needs ready() to succeed; the ASSERT here stops the test before its body runs.
  void SetUp() override { ASSERT_TRUE(ready()); }
  std::shared_ptr<PairedPhones> load() {
    // Each call reads the file afresh, so a second load sees only what earlier stores persisted;
    // tests use it to check what survives a restart.
    auto p = PairedPhones::load(path);
    EXPECT_TRUE(p) << (p ? "" : p.error());
    return p ? *p : nullptr;
  }
  // Pairs `phone` and returns the desktop's public key.
  PublicKey pair(PairedPhones& store, const Phone& phone) {
    // The same offer feeds both the phone's request and the return value, so the caller can seal
    // to the desktop key that was offered.
    auto offer = store.offer_pairing();
    auto admitted = store.admit(phone.pairing_request(offer));
    EXPECT_TRUE(admitted) << (admitted ? "" : admitted.error().reason);
    return offer.desktop;
  }

  test::TempHome home;
  std::filesystem::path path = home.path() / "heron" / "phones.json";
};

TEST_F(PairedPhonesTest, APairedPhoneIsKeptOwnerOnlyAndBothSidesShowTheSameString) {
  auto store = load();
  EXPECT_FALSE(store->requires_sealing());
  Phone phone;
  auto offer = store->offer_pairing();
  // The requested name holds a newline; the expected "Zoë's phone" shows the control character
  // becomes a space while non-ASCII letters stay.
  auto admitted = store->admit(phone.pairing_request(offer, R"({"name":"Zoë's\nphone"})"));
  ASSERT_TRUE(admitted) << admitted.error().reason;
  ASSERT_TRUE(admitted->paired);
  EXPECT_EQ(admitted->paired->name, "Zoë's phone");
  // The store's string must equal one computed independently from both public keys and the offer's
  // secret, as the phone would show it.
  EXPECT_EQ(admitted->short_authentication_string,
            short_authentication_string({.phone = phone.keys.public_key, .desktop = offer.desktop}, offer.secret));
  EXPECT_TRUE(store->requires_sealing());

  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 0777 keeps only permission bits, which must be 0600: read and write for the owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = load();
  ASSERT_EQ(again->phones().size(), 1u);
  EXPECT_EQ(again->phones()[0].key, phone.keys.public_key);
  // A reloaded store offers the same desktop key, so the key pair is kept in the file, not
  // regenerated.
  EXPECT_EQ(again->offer_pairing().desktop, offer.desktop) << "the desktop keeps its key pair";
}

TEST_F(PairedPhonesTest, APairingOfferIsRefusedWhenAbsentExpiredUsedOrGuessedAtTooOften) {
  auto store = load();
  Phone phone, guesser;
  auto offer = store->offer_pairing();
  // Passing the offer's own expiry as the current time already counts as expired, and expiry also
  // drops the offer, so the next admit finds none.
  EXPECT_EQ(store->admit(phone.pairing_request(offer), offer.expires).error().reason, "pairing offer expired");
  EXPECT_EQ(store->admit(phone.pairing_request(offer)).error().reason, "no pairing offer");

  offer = store->offer_pairing();
  auto wrong = offer;
  // One flipped bit makes the guesser derive a different pairing key, so its box fails
  // authentication.
  wrong.secret[0] ^= 1;
  // With kPairingAttempts = N, N−1 wrong requests report failed authentication and the Nth reports
  // too many; after that the offer is gone even for the right secret.
  for (int i = 1; i < kPairingAttempts; ++i)
    EXPECT_EQ(store->admit(guesser.pairing_request(wrong)).error().reason, "failed authentication");
  EXPECT_EQ(store->admit(guesser.pairing_request(wrong)).error().reason, "too many pairing attempts");
  EXPECT_EQ(store->admit(phone.pairing_request(offer)).error().reason, "no pairing offer")
      << "the right secret after too many wrong ones";

  offer = store->offer_pairing();
  ASSERT_TRUE(store->admit(phone.pairing_request(offer)));
  // A successful pairing consumes the offer, so a second phone cannot reuse it.
  EXPECT_EQ(store->admit(guesser.pairing_request(offer)).error().reason, "no pairing offer") << "a used secret";
  EXPECT_EQ(store->phones().size(), 1u);
}

TEST_F(PairedPhonesTest, SealedOperationsAreAdmittedOnceInOrderAndOnlyFromPairedPhones) {
  auto store = load();
  Phone phone, stranger;
  auto desktop = pair(*store, phone);

  auto first = store->admit(phone.sealed(desktop, 1, kNewLine));
  ASSERT_TRUE(first) << first.error().reason;
  EXPECT_EQ(first->content, (SealedContent{"in-1", op::NewLine{}}));

  auto tampered = phone.sealed(desktop, 5, kNewLine);
  // The box is base64url text, so swapping one character between 'A' and 'B' keeps it decodable
  // while changing the sealed bytes.
  tampered.box[10] = tampered.box[10] == 'A' ? 'B' : 'A';
  auto moved = phone.sealed(desktop, 6, kNewLine);
  // The counter is bound into the box, so changing it after sealing fails authentication rather
  // than being taken as counter 7.
  moved.counter = 7;
  struct Case {
    const char* what;
    inbound::Envelope envelope;
    const char* reason;
  } cases[] = {
      {"replayed", phone.sealed(desktop, 1, kNewLine), "replayed or out of order"},
      {"older", phone.sealed(desktop, 0, kNewLine), "replayed or out of order"},
      {"bit changed", tampered, "failed authentication"},
      {"renumbered", moved, "failed authentication"},
      {"unknown phone", stranger.sealed(desktop, 9, kNewLine), "unknown phone"},
      {"plaintext inside", phone.sealed(desktop, 8, R"({"kind":"newLine"})"), "malformed content"},
      {"envelope inside", phone.sealed(desktop, 9, R"({"opId":"x","op":{"kind":"sealed","v":1}})"),
       "malformed content"},
  };
  for (auto& c : cases) {
    auto r = store->admit(c.envelope);
    EXPECT_FALSE(r) << c.what;
    // error() is read only for a failed result.
    if (!r) {
      EXPECT_EQ(r.error().reason, c.reason) << c.what;
    }
  }
  // Counters need only increase: 20 is accepted after 1.
  EXPECT_TRUE(store->admit(phone.sealed(desktop, 20, kNewLine))) << "a gap in the counter is fine";
  EXPECT_FALSE(store->admit(phone.sealed(desktop, 20, kNewLine))) << "replayed across a restart";
  // A freshly loaded store refuses counter 20, so the highest admitted counter is persisted.
  EXPECT_EQ(load()->admit(phone.sealed(desktop, 20, kNewLine)).error().reason, "replayed or out of order")
      << "the counter survives a restart";

  ASSERT_TRUE(store->forget(phone.keys.public_key));
  EXPECT_EQ(store->admit(phone.sealed(desktop, 21, kNewLine)).error().reason, "unknown phone");
  EXPECT_FALSE(store->requires_sealing());
}

TEST_F(PairedPhonesTest, TheAcknowledgementIsSealedForThePhoneUnderTheOperationsCounter) {
  auto store = load();
  Phone phone;
  auto desktop = pair(*store, phone);
  auto admitted = store->admit(phone.sealed(desktop, 3, kNewLine));
  ASSERT_TRUE(admitted);
  auto box = from_base64url(*admitted->reply.seal(R"({"opId":"in-1","status":"injected"})"));
  ASSERT_TRUE(box);
  auto channel = *phone_channel(phone.keys, desktop);
  Parties parties{.phone = phone.keys.public_key, .desktop = desktop};
  std::string_view text(reinterpret_cast<const char*>(box->data()), box->size());
  EXPECT_EQ(open(channel.to_phone, Direction::ToPhone, 3, parties, text), R"({"opId":"in-1","status":"injected"})");
  // The acknowledgement opens only under counter 3, the operation's own counter.
  EXPECT_FALSE(open(channel.to_phone, Direction::ToPhone, 4, parties, text));
}

TEST_F(PairedPhonesTest, PlaintextCanBeAllowedAgainByTheUser) {
  auto store = load();
  Phone phone;
  pair(*store, phone);
  ASSERT_TRUE(store->allow_plaintext(true));
  EXPECT_FALSE(store->requires_sealing());
  // The plaintext setting outlives a reload.
  EXPECT_FALSE(load()->requires_sealing());
}

TEST_F(PairedPhonesTest, AFileThatIsNotOursIsAnErrorNotAFreshStart) {
  auto store = load();
  Phone phone;
  pair(*store, phone);
  std::string good = test::read_file(path);
  auto other_key = to_base64url(generate_key_pair().public_key);
  // The 10 skips the text "public":" itself, so the replacement overwrites the stored desktop
  // public key with another key of the same length.
  auto at = good.find("\"public\":\"") + 10;
  std::string mismatched = good;
  mismatched.replace(at, other_key.size(), other_key);
  // Unparseable text, an unknown version and a key that no longer matches its pair must each make
  // load fail.
  for (const std::string& text : {std::string("{"), std::string(R"({"version":2})"), mismatched}) {
    test::write_file(path, text);
    EXPECT_FALSE(PairedPhones::load(path)) << text;
  }
}

}  // namespace
}  // namespace heron::seal
