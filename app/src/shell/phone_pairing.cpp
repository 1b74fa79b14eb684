#include "shell/phone_pairing.hpp"

#include <algorithm>
#include <boost/json.hpp>

#include "lib/log.hpp"
#include "seal/pairing_link.hpp"
#include "shell/qr_code.hpp"

namespace heron::shell {
namespace {

namespace bj = boost::json;

constexpr std::string_view kSignInToPair = "Sign in first: your phone reaches this computer through your account.";
using std::chrono::steady_clock;

std::string offer_json(const std::string& qr_json, steady_clock::time_point expires) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(expires - steady_clock::now());
  bj::object o{{"qr", bj::parse(qr_json)}, {"expires_in_ms", std::max<std::int64_t>(0, left.count())}};
  return bj::serialize(o);
}

}  // namespace

PhonePairing::PhonePairing(std::shared_ptr<seal::PairedPhones> phones, std::string load_error, std::string api_base,
                           std::string session_id, SharedAccount auth, SharedApp app)
    : phones_(std::move(phones)),
      load_error_(std::move(load_error)),
      api_base_(std::move(api_base)),
      session_id_(std::move(session_id)),
      auth_(std::move(auth)),
      app_(std::move(app)) {}

std::expected<std::string, std::string> PhonePairing::offer() {
  if (!phones_) return std::unexpected("Heron cannot pair phones: " + load_error_);
  if (!auth_->signed_in()) {
    app_->show_and_focus_main_window();
    return std::unexpected(std::string(kSignInToPair));
  }
  auto offer = phones_->offer_pairing();
  auto link = seal::pairing_link(api_base_, session_id_, offer);
  if (!link) {
    phones_->cancel_pairing();
    return std::unexpected(link.error());
  }
  auto code = make_qr_code(*link);
  if (!code) {
    phones_->cancel_pairing();
    return std::unexpected("the pairing address is too long for a QR code");
  }
  // The offer's own clock decides when the phone is too late; this one only tells the page.
  expires_ = steady_clock::now() + std::chrono::duration_cast<steady_clock::duration>(
                                       offer.expires - std::chrono::system_clock::now());
  qr_json_ = qr_code_json(*code);
  paired_json_.reset();
  log::info(log::kTray, "pairing.offered");
  auto json = offer_json(*qr_json_, expires_);
  app_->show_and_focus_main_window();
  app_->emit_event("pairing:offer", json);
  return json;
}

std::optional<std::string> PhonePairing::page_state() const {
  if (paired_json_) return bj::serialize(bj::object{{"paired", bj::parse(*paired_json_)}});
  if (!qr_json_ || steady_clock::now() >= expires_) return std::nullopt;
  return offer_json(*qr_json_, expires_);
}

void PhonePairing::close() {
  if (phones_) phones_->cancel_pairing();
  qr_json_.reset();
  paired_json_.reset();
}

std::function<void(const seal::PhoneInfo&, const std::string&)> PhonePairing::paired_callback() {
  return [app = app_, self = this](const seal::PhoneInfo& phone, const std::string& sas) {
    // Fails only when the application is ending: nobody is left to show it to.
    (void)app->run_on_main_thread([self, name = phone.name, sas] { self->paired(name, sas); });
  };
}

void PhonePairing::paired(const std::string& name, const std::string& short_authentication_string) {
  qr_json_.reset();
  paired_json_ = bj::serialize(bj::object{{"name", name}, {"sas", short_authentication_string}});
  app_->show_and_focus_main_window();
  app_->emit_event("pairing:paired", *paired_json_);
}

std::vector<seal::PhoneInfo> PhonePairing::phones() const {
  return phones_ ? phones_->phones() : std::vector<seal::PhoneInfo>{};
}

std::expected<void, std::string> PhonePairing::forget(const std::string& key) {
  if (!phones_) return std::unexpected(load_error_);
  for (const auto& p : phones_->phones()) {
    if (seal::to_base64url(p.key) != key) continue;
    auto forgotten = phones_->forget(p.key);
    if (forgotten) log::info(log::kTray, "pairing.forgotten", {{"phone", p.name}});
    return forgotten;
  }
  return {};
}

bool PhonePairing::plaintext_allowed() const { return phones_ && phones_->plaintext_allowed(); }

std::expected<void, std::string> PhonePairing::allow_plaintext(bool allowed) {
  if (!phones_) return std::unexpected(load_error_);
  auto changed = phones_->allow_plaintext(allowed);
  if (changed) log::info(log::kTray, "pairing.plaintext", {{"allowed", allowed}});
  return changed;
}

bool PhonePairing::on_menu(std::string_view id,
                           const std::function<void(std::string_view title, std::string_view text)>& notify) {
  std::expected<void, std::string> done;
  if (id == kMenuPair) {
    auto offered = offer();
    if (!offered) done = std::unexpected(offered.error());
  } else if (id.starts_with(kMenuForgetPrefix)) {
    done = forget(std::string(id.substr(kMenuForgetPrefix.size())));
  } else if (id == kMenuAllowPlaintext) {
    done = allow_plaintext(!plaintext_allowed());
  } else {
    return false;
  }
  if (!done) {
    log::warn(log::kTray, "pairing.failed", {{"error", done.error()}});
    if (notify) notify("Pairing a phone", done.error());
  }
  return true;
}

}  // namespace heron::shell
