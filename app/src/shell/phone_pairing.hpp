// Pairing phones from the desktop's side: "Pair a phone…" opens an offer and shows its QR code in
// the window; a phone that completes it is announced there with the number both screens show; the
// tray lists paired phones and forgets them. Lives on the main thread, as long as the application
// runs; the relay's thread reports a pairing through `paired_callback()`.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_store.hpp"
#include "lib/app_handle.hpp"
#include "seal/paired_phones.hpp"

namespace heron::shell {

// The tray's pairing items: their ids (a phone's "Forget" is the prefix and the phone's key) and texts.
inline constexpr std::string_view kMenuPair = "pair";
// The command line's way to the same: `heron-receiver --pair`, also when a receiver is running.
inline constexpr const char* kPairOption = "--pair";
inline constexpr std::string_view kMenuForgetPrefix = "forget:";
inline constexpr std::string_view kMenuAllowPlaintext = "allow-plaintext";
inline constexpr std::string_view kPairText = "Pair a phone…";
inline constexpr std::string_view kPairedPhonesText = "Paired phones";
inline constexpr std::string_view kAllowPlaintextText = "Also accept unsealed dictation";

class PhonePairing {
 public:
  // `phones` is null when phones.json could not be read: pairing is then refused with `load_error`.
  // `app`'s window shows the pairing.
  PhonePairing(std::shared_ptr<seal::PairedPhones> phones, std::string load_error, std::string api_base,
               std::string session_id, SharedAccount auth, SharedApp app);

  // A new offer (any open one ends), shown in the window; the result is what the page draws:
  // {"qr":{"size":N,"modules":"…"},"expires_in_ms":M}. The error says why none can be made
  // (signed out: the phone reaches this desktop through the account's relay).
  std::expected<std::string, std::string> offer();
  // What a page that has just loaded shows: the open offer while it lasts, or a pairing that has
  // just been completed ({"paired":{"name":…,"sas":…}}) until the window closes it.
  std::optional<std::string> page_state() const;
  // The window closed the pairing: the offer ends.
  void close();

  // What the relay's thread calls when a phone completes the offer: it hands the news to the main
  // thread and touches nothing of this object on the way.
  std::function<void(const seal::PhoneInfo&, const std::string&)> paired_callback();

  std::vector<seal::PhoneInfo> phones() const;
  // Forgets the phone with this public key (base64url); the error is the file's.
  std::expected<void, std::string> forget(const std::string& key);
  // The user's setting for plain operations once a phone is paired (a relay that cannot carry
  // sealed ones); the error is the file's.
  bool plaintext_allowed() const;
  std::expected<void, std::string> allow_plaintext(bool allowed);

  // Runs a tray choice of this feature's (kMenuPair, a Forget, kMenuAllowPlaintext); false for
  // any other id. A failure is told in `notify`.
  bool on_menu(std::string_view id, const std::function<void(std::string_view title, std::string_view text)>& notify);

 private:
  void paired(const std::string& name, const std::string& short_authentication_string);

  std::shared_ptr<seal::PairedPhones> phones_;
  std::string load_error_;
  std::string api_base_;
  std::string session_id_;
  SharedAccount auth_;
  SharedApp app_;
  std::optional<std::string> qr_json_;
  std::optional<std::string> paired_json_;
  std::chrono::steady_clock::time_point expires_{};
};

}  // namespace heron::shell
