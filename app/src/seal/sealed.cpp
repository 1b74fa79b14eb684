/*
 * Wraps libsodium for the phone–desktop crypto. Key pairs feed `desktop_channel`/`phone_channel`,
 * which give one key per direction. `seal` and `open` use such a key with a nonce and associated
 * data, both built from the direction, the counter and `Parties`. The pairing key and the short
 * authentication string come from a keyed BLAKE2b hash. Its key is the pairing secret, and it runs
 * over a per-purpose context string plus both public keys in phone-then-desktop order. Both sides
 * fill `Parties` the same way, so they derive equal values. `ready` must succeed before anything
 * else here is called.
 */
#include "seal/sealed.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstring>

namespace heron::seal {

namespace {

// Each hash or associated data starts with its own context, so input built for one purpose never
// equals input for another.
constexpr std::string_view kBoxContext = "heron-sealed-v1";
constexpr std::string_view kPairingContext = "heron-pair-v1";
constexpr std::string_view kSasContext = "heron-sas-v1";
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;

// These asserts let `SecretBytes` and `PublicKey` be handed straight to libsodium. The pairing
// secret must be long enough to key `crypto_generichash`.
static_assert(crypto_kx_PUBLICKEYBYTES == kKeyBytes && crypto_kx_SECRETKEYBYTES == kKeyBytes);
static_assert(crypto_kx_SESSIONKEYBYTES == kKeyBytes && crypto_scalarmult_BYTES == kKeyBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kKeyBytes);
static_assert(kPairingSecretBytes >= crypto_generichash_KEYBYTES_MIN);

void append(std::string& out, std::string_view s) { out.append(s); }
void append(std::string& out, std::span<const std::uint8_t> bytes) {
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
// Big-endian: 1 is written as seven zero bytes, then 0x01.
void append_u64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Direction, then the counter big-endian; the rest zero. Each direction has its own key, and a
// counter is used once per direction, so no nonce repeats under one key.
std::array<std::uint8_t, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce_for(Direction d,
                                                                                 std::uint64_t counter) {
  std::array<std::uint8_t, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> n{};
  n[0] = static_cast<std::uint8_t>(d);
  for (int i = 0; i < 8; ++i) n[1 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return n;
}

// Associated data is the context (15 bytes), one direction byte, an 8-byte counter, then the phone
// key and the desktop key (32 each): 88 bytes in all.
std::string associated_data(Direction d, std::uint64_t counter, const Parties& parties) {
  std::string ad;
  append(ad, kBoxContext);
  ad.push_back(static_cast<char>(d));
  append_u64(ad, counter);
  append(ad, parties.phone);
  append(ad, parties.desktop);
  return ad;
}

// `crypto_scalarmult` returns nonzero when the shared point is all zero, such as for a low-order
// peer key, and that gives nullopt. The shared point, the context and both keys are then hashed,
// keyed by the pairing secret.
std::optional<SecretBytes> pairing_key(const SecretBytes& own_secret, const PublicKey& peer,
                                       const Parties& parties, const PairingSecret& secret) {
  SecretBytes shared;
  if (crypto_scalarmult(shared.data(), own_secret.data(), peer.data()) != 0) return std::nullopt;
  std::string message;
  append(message, kPairingContext);
  message.append(reinterpret_cast<const char*>(shared.data()), shared.size());
  append(message, parties.phone);
  append(message, parties.desktop);
  SecretBytes key;
  crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(message.data()),
                     message.size(), secret.data(), secret.size());
  // `message` holds the raw shared point, so it is wiped; `shared` is wiped by its own destructor.
  sodium_memzero(message.data(), message.size());
  return key;
}

}  // namespace

SecretBytes::~SecretBytes() { sodium_memzero(bytes_.data(), bytes_.size()); }

// `sodium_init` returns 1 when already initialised, so calling this more than once is fine.
bool ready() { return sodium_init() >= 0; }

KeyPair generate_key_pair() {
  KeyPair kp;
  crypto_kx_keypair(kp.public_key.data(), kp.secret_key.data());
  return kp;
}

PairingSecret generate_pairing_secret() {
  PairingSecret s;
  randombytes_buf(s.data(), s.size());
  return s;
}

// The desktop is the key exchange's server, so its receive key is `to_desktop`. The phone, as
// client, receives on `to_phone`. The fields therefore match on both sides.
std::optional<ChannelKeys> desktop_channel(const KeyPair& desktop, const PublicKey& phone) {
  ChannelKeys keys;
  if (crypto_kx_server_session_keys(keys.to_desktop.data(), keys.to_phone.data(), desktop.public_key.data(),
                                    desktop.secret_key.data(), phone.data()) != 0)
    return std::nullopt;
  return keys;
}

std::optional<ChannelKeys> phone_channel(const KeyPair& phone, const PublicKey& desktop) {
  ChannelKeys keys;
  if (crypto_kx_client_session_keys(keys.to_phone.data(), keys.to_desktop.data(), phone.public_key.data(),
                                    phone.secret_key.data(), desktop.data()) != 0)
    return std::nullopt;
  return keys;
}

// Buckets are 256, 1024, 4096, 16384, 65536 and 262144. The strict `<` leaves room for the marker
// byte: 255 bytes go in 256, but 256 bytes need 1024.
std::size_t bucket_size(std::size_t plaintext_bytes) {
  for (std::size_t bucket = kSmallestBucket; bucket <= kLargestBucket; bucket *= 4)
    if (plaintext_bytes < bucket) return bucket;
  return 0;
}

std::optional<std::string> seal(const SecretBytes& key, Direction direction, std::uint64_t counter,
                                const Parties& parties, std::string_view plaintext) {
  auto bucket = bucket_size(plaintext.size());
  if (bucket == 0) return std::nullopt;
  // With block size and maximum both equal to the bucket, `sodium_pad` puts the marker right after
  // the content and zeros after it. The result must fill the bucket exactly.
  std::string padded(bucket, '\0');
  std::memcpy(padded.data(), plaintext.data(), plaintext.size());
  std::size_t padded_len = 0;
  if (sodium_pad(&padded_len, reinterpret_cast<unsigned char*>(padded.data()), plaintext.size(), bucket,
                 bucket) != 0 ||
      padded_len != bucket)
    return std::nullopt;

  auto nonce = nonce_for(direction, counter);
  auto ad = associated_data(direction, counter, parties);
  // A 10-byte plaintext gives a 256 + 16 = 272-byte box.
  std::string box(bucket + kTagBytes, '\0');
  unsigned long long box_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(box.data()), &box_len, reinterpret_cast<const unsigned char*>(padded.data()),
      padded.size(), reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr, nonce.data(), key.data());
  // Wipes the padded copy of the plaintext.
  sodium_memzero(padded.data(), padded.size());
  box.resize(box_len);
  return box;
}

std::optional<std::string> open(const SecretBytes& key, Direction direction, std::uint64_t counter,
                                const Parties& parties, std::string_view box) {
  if (box.size() < kTagBytes) return std::nullopt;
  // For example, a 272-byte box gives 256, and `bucket_size(255)` is 256, so it passes. A 300-byte
  // box gives 284, but `bucket_size(283)` is 1024, so it is refused.
  auto padded_len = box.size() - kTagBytes;
  // Only our bucket sizes: anything else was not sealed here, and unpadding needs the block size.
  if (padded_len == 0 || bucket_size(padded_len - 1) != padded_len) return std::nullopt;

  auto nonce = nonce_for(direction, counter);
  auto ad = associated_data(direction, counter, parties);
  std::string plain(padded_len, '\0');
  unsigned long long plain_len = 0;
  // Authentication covers the nonce and associated data. A different key, direction, counter or
  // pair, or any altered byte, fails here, before unpadding.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr,
          reinterpret_cast<const unsigned char*>(box.data()), box.size(),
          reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nonce.data(), key.data()) != 0)
    return std::nullopt;
  std::size_t unpadded = 0;
  // Searches back from the end for the padding marker; malformed padding fails.
  if (sodium_unpad(&unpadded, reinterpret_cast<const unsigned char*>(plain.data()), plain_len, padded_len) != 0)
    return std::nullopt;
  plain.resize(unpadded);
  return plain;
}

// Each side puts the phone key first and the desktop key second, from its own view. Both therefore
// hash identical input.
std::optional<SecretBytes> desktop_pairing_key(const KeyPair& desktop, const PublicKey& phone,
                                               const PairingSecret& secret) {
  return pairing_key(desktop.secret_key, phone, {.phone = phone, .desktop = desktop.public_key}, secret);
}

std::optional<SecretBytes> phone_pairing_key(const KeyPair& phone, const PublicKey& desktop,
                                             const PairingSecret& secret) {
  return pairing_key(phone.secret_key, desktop, {.phone = phone.public_key, .desktop = desktop}, secret);
}

// Takes an 8-byte keyed hash, reads it big-endian, reduces it modulo 1,000,000 and prints two
// zero-padded groups. For example, 42017 becomes "042 017". `text[8]` holds those 7 characters and
// the terminator.
std::string short_authentication_string(const Parties& parties, const PairingSecret& secret) {
  std::string message;
  append(message, kSasContext);
  append(message, parties.phone);
  append(message, parties.desktop);
  std::array<std::uint8_t, 8> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(message.data()),
                     message.size(), secret.data(), secret.size());
  std::uint64_t v = 0;
  for (auto b : digest) v = (v << 8) | b;
  auto n = static_cast<unsigned>(v % 1000000);
  char text[8];
  std::snprintf(text, sizeof text, "%03u %03u", n / 1000, n % 1000);
  return text;
}

std::string to_base64url(std::span<const std::uint8_t> bytes) {
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The encoded length counts a terminating NUL, which the resize after encoding trims away.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::vector<std::uint8_t>> from_base64url(std::string_view text) {
  // Every 4 characters decode to at most 3 bytes, and +3 covers a final group of 2 or 3
  // characters. Requiring `end` to reach the end of the text rejects any trailing characters.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace heron::seal
