// The desktop's sealing identity and the phones paired with it: its key pair, each phone's public
// key, name and the last counter accepted from it, and the one pairing offer that may be open. Kept
// in phones.json beside the credential file, owner-only like it. Once a phone is paired, only
// sealed operations are performed (unless the user allowed plaintext again).
//
// Used from the relay's thread (admitting operations) and the main thread (offering, forgetting):
// memory is guarded by a lock, the file is written after it is released, and an operation is
// admitted only once its counter is on disk, so a restart never lets a recorded box be replayed.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "protocol/protocol.hpp"
#include "seal/sealed.hpp"

namespace heron::seal {

// How long a pairing secret shown in a QR code can be used, and how many wrong tries it survives.
inline constexpr std::chrono::seconds kPairingOfferLifetime{120};
inline constexpr int kPairingAttempts = 5;

// What the QR code carries besides the phone app's address.
struct PairingOffer {
  PublicKey desktop{};
  PairingSecret secret{};
  std::chrono::system_clock::time_point expires;
};

struct PhoneInfo {
  PublicKey key{};
  std::string name;
  std::string paired_at;  // RFC 3339, UTC
};

// Seals the acknowledgement of one admitted operation for the phone that sent it.
class Reply {
 public:
  Reply(SecretBytes key, std::uint64_t counter, Parties parties)
      : key_(std::move(key)), counter_(counter), parties_(parties) {}
  // The box, base64url; nullopt when the text fits no bucket.
  std::optional<std::string> seal(std::string_view plaintext) const;

 private:
  SecretBytes key_;
  std::uint64_t counter_;
  Parties parties_;
};

struct Admitted {
  // A sealed operation's content; absent for a pairing request, which carries no operation.
  std::optional<SealedContent> content;
  // A phone that has just been paired, with the string its user compares.
  std::optional<PhoneInfo> paired;
  std::string short_authentication_string;
  Reply reply;
};

// Why an envelope was refused; the text names the cause and never the content.
struct Refusal {
  std::string reason;
};

class PairedPhones {
 public:
  // Reads `path`; when it does not exist, starts with a new key pair (written with the first pairing).
  // The error is the file's: unreadable, or not what this program writes.
  static std::expected<std::shared_ptr<PairedPhones>, std::string> load(std::filesystem::path path);

  PairedPhones(const PairedPhones&) = delete;
  PairedPhones& operator=(const PairedPhones&) = delete;

  // Whether a plain operation must be refused: a phone is paired and plaintext is not allowed.
  bool requires_sealing() const;
  // The user's setting: plain operations are performed even once a phone is paired.
  bool plaintext_allowed() const;

  // A fresh pairing offer; it replaces any other.
  PairingOffer offer_pairing(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  void cancel_pairing();

  // Opens a sealed operation from a paired phone, or completes a pairing. Refused: an unknown
  // phone, a counter not above the last one accepted (replay, reordering), a box that does not
  // open, content that is not one plain operation, a pairing without a live offer, and an offer's
  // sixth wrong try (which also ends the offer).
  std::expected<Admitted, Refusal> admit(const inbound::Envelope& envelope,
                                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  std::vector<PhoneInfo> phones() const;
  // Forgets a phone: its sealed operations are refused from now on. The error is the file's.
  std::expected<void, std::string> forget(const PublicKey& phone);
  std::expected<void, std::string> allow_plaintext(bool allowed);

 private:
  struct Phone {
    PhoneInfo info;
    std::uint64_t counter = 0;
  };
  struct Offer {
    PairingOffer offer;
    int attempts_left = kPairingAttempts;
  };

  explicit PairedPhones(std::filesystem::path path) : path_(std::move(path)) {}
  std::string encode_locked() const;
  template <class Edit>
  std::invoke_result_t<Edit&> change(Edit edit, std::string_view not_saved);
  // Writes `text` unless a newer state was written meanwhile.
  std::expected<void, std::string> save(std::string text, std::uint64_t version);
  std::expected<Admitted, Refusal> admit_sealed(const inbound::Envelope& e, const PublicKey& phone);
  std::expected<Admitted, Refusal> admit_pairing(const inbound::Envelope& e, const PublicKey& phone,
                                                 std::chrono::system_clock::time_point now);

  const std::filesystem::path path_;
  mutable std::mutex mutex_;  // guards what follows
  KeyPair desktop_;
  std::vector<Phone> phones_;
  std::optional<Offer> offer_;
  bool allow_plaintext_ = false;
  std::uint64_t version_ = 0;  // of the state in memory

  std::mutex file_mutex_;  // one writer of the file at a time
  std::uint64_t written_version_ = 0;
};

}  // namespace heron::seal
