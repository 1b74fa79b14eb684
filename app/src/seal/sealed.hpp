// Sealing between a paired phone and this desktop, so that the relay carries editing operations it
// can neither read nor alter. Each side holds a long-term X25519 key pair; the two derive one key
// per direction (libsodium's key exchange, the phone as client). A box is XChaCha20-Poly1305 over
// the plaintext padded to a size bucket, bound by its associated data to both public keys, the
// direction and a counter, so a box cannot be moved to another pair, turned around or renumbered.
//
// Pairing starts from a secret the desktop shows in a QR code and the relay never sees: the phone
// proves it holds the secret by sealing its first message with a key derived from the secret and
// both key pairs, and both screens show a short string computed from the same inputs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace heron::seal {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kPairingSecretBytes = 16;

using PublicKey = std::array<std::uint8_t, kKeyBytes>;
using PairingSecret = std::array<std::uint8_t, kPairingSecretBytes>;

// A symmetric or secret key: wiped when it goes.
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const SecretBytes& other) = default;
  SecretBytes& operator=(const SecretBytes& other) = default;
  ~SecretBytes();
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return kKeyBytes; }
  bool operator==(const SecretBytes&) const = default;

 private:
  std::array<std::uint8_t, kKeyBytes> bytes_{};
};

struct KeyPair {
  PublicKey public_key{};
  SecretBytes secret_key;
};

// Which way a box travels; part of what it is bound to.
enum class Direction : std::uint8_t { ToDesktop = 1, ToPhone = 2 };

// The keys of one phone–desktop channel.
struct ChannelKeys {
  SecretBytes to_desktop;
  SecretBytes to_phone;
};

// Whose box: the two public keys a channel joins.
struct Parties {
  PublicKey phone{};
  PublicKey desktop{};
};

// Makes sure libsodium is ready; false when it cannot start (then nothing here may be used).
bool ready();

KeyPair generate_key_pair();
PairingSecret generate_pairing_secret();

// The channel's keys, as the desktop or the phone derives them; nullopt for a key that is not a
// valid curve point (a low-order key would give every party the same secret).
std::optional<ChannelKeys> desktop_channel(const KeyPair& desktop, const PublicKey& phone);
std::optional<ChannelKeys> phone_channel(const KeyPair& phone, const PublicKey& desktop);

// The padded plaintext's size for `plaintext_bytes` of content: the smallest bucket (256 bytes,
// then ×4 up to 256 KiB) that holds it and the padding's marker byte, or 0 when none does. The
// largest box in base64 stays well under the relay's 512 KiB message limit.
std::size_t bucket_size(std::size_t plaintext_bytes);
inline constexpr std::size_t kSmallestBucket = 256;
inline constexpr std::size_t kLargestBucket = std::size_t{256} << 10;

// The box for `plaintext` (bucket-sized plus the 16-byte tag); nullopt when the plaintext does not
// fit the largest bucket.
std::optional<std::string> seal(const SecretBytes& key, Direction direction, std::uint64_t counter,
                                const Parties& parties, std::string_view plaintext);
// The plaintext of `box`, or nullopt when it was not sealed with exactly these inputs or its
// padding is not ours.
std::optional<std::string> open(const SecretBytes& key, Direction direction, std::uint64_t counter,
                                const Parties& parties, std::string_view box);

// The key that seals the phone's pairing request, from the secret both learned through the QR code
// (the phone) or made (the desktop) and the Diffie–Hellman of the two key pairs.
std::optional<SecretBytes> desktop_pairing_key(const KeyPair& desktop, const PublicKey& phone,
                                               const PairingSecret& secret);
std::optional<SecretBytes> phone_pairing_key(const KeyPair& phone, const PublicKey& desktop,
                                             const PairingSecret& secret);

// Six digits both screens show once a phone is paired, written "123 456".
std::string short_authentication_string(const Parties& parties, const PairingSecret& secret);

// Base64url without padding, the form keys, secrets and boxes take in JSON and URLs.
std::string to_base64url(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> from_base64url(std::string_view text);

}  // namespace heron::seal
