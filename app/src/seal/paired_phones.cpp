#include "seal/paired_phones.hpp"

#include <sodium.h>

#include <algorithm>
#include <boost/json.hpp>
#include <ctime>
#include <variant>

#include "lib/atomic_file.hpp"
#include "lib/strict_json.hpp"

namespace heron::seal {

namespace {

namespace bj = boost::json;

constexpr int kFileVersion = 1;
constexpr std::size_t kLongestPhoneName = 64;

std::optional<PublicKey> key_from(std::string_view text) {
  auto bytes = from_base64url(text);
  if (!bytes || bytes->size() != kKeyBytes) return std::nullopt;
  PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::unexpected<Refusal> refuse(std::string reason) { return std::unexpected(Refusal{std::move(reason)}); }

// The phone's name from its pairing request, {"name":"…"}: printable, at most 64 bytes.
std::optional<std::string> phone_name(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto* name = value->get_object().if_contains("name");
  if (!name || !name->is_string()) return std::nullopt;
  std::string s(name->get_string());
  if (s.size() > kLongestPhoneName) s.resize(kLongestPhoneName);
  std::replace_if(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }, ' ');
  // A cut through a multi-byte character drops its remains.
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xc0) == 0x80) s.pop_back();
  if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xc0) s.pop_back();
  return s.empty() ? std::string("phone") : s;
}

}  // namespace

std::optional<std::string> Reply::seal(std::string_view plaintext) const {
  auto box = heron::seal::seal(key_, Direction::ToPhone, counter_, parties_, plaintext);
  if (!box) return std::nullopt;
  return to_base64url({reinterpret_cast<const std::uint8_t*>(box->data()), box->size()});
}

std::expected<std::shared_ptr<PairedPhones>, std::string> PairedPhones::load(std::filesystem::path path) {
  if (!ready()) return std::unexpected(std::string("libsodium could not start"));
  std::shared_ptr<PairedPhones> self(new PairedPhones(path));
  auto text = read_whole_file(path);
  if (!text) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec) || ec) return std::unexpected(text.error());
    self->desktop_ = generate_key_pair();
    return self;
  }
  auto bad = [&] { return std::unexpected(path.string() + ": not a file of paired phones"); };
  auto value = json::parse_strict(*text);
  sodium_memzero(text->data(), text->size());
  if (!value || !value->is_object()) return bad();
  const auto& o = value->get_object();
  auto* version = o.if_contains("version");
  if (!version || !version->is_int64() || version->get_int64() != kFileVersion) return bad();
  auto* desktop = o.if_contains("desktop");
  if (!desktop || !desktop->is_object()) return bad();
  auto* pub = desktop->get_object().if_contains("public");
  auto* sec = desktop->get_object().if_contains("secret");
  if (!pub || !pub->is_string() || !sec || !sec->is_string()) return bad();
  auto public_key = key_from(pub->get_string());
  auto secret_key = key_from(sec->get_string());
  if (!public_key || !secret_key) return bad();
  self->desktop_.public_key = *public_key;
  std::copy(secret_key->begin(), secret_key->end(), self->desktop_.secret_key.data());
  sodium_memzero(secret_key->data(), secret_key->size());
  // The public key must be the secret key's; a mismatch would pair phones with a key nobody holds.
  PublicKey derived;
  crypto_scalarmult_base(derived.data(), self->desktop_.secret_key.data());
  if (derived != *public_key) return bad();

  if (auto* allow = o.if_contains("allowPlaintext"); allow && allow->is_bool()) self->allow_plaintext_ = allow->get_bool();
  auto* phones = o.if_contains("phones");
  if (!phones || !phones->is_array()) return bad();
  for (const auto& p : phones->get_array()) {
    if (!p.is_object()) return bad();
    const auto& po = p.get_object();
    auto* key = po.if_contains("key");
    auto* name = po.if_contains("name");
    auto* paired = po.if_contains("paired");
    auto* counter = po.if_contains("counter");
    if (!key || !key->is_string() || !name || !name->is_string() || !paired || !paired->is_string() || !counter)
      return bad();
    auto phone_key = key_from(key->get_string());
    if (!phone_key) return bad();
    Phone phone{{*phone_key, std::string(name->get_string()), std::string(paired->get_string())}, 0};
    if (counter->is_uint64()) {
      phone.counter = counter->get_uint64();
    } else if (counter->is_int64() && counter->get_int64() >= 0) {
      phone.counter = static_cast<std::uint64_t>(counter->get_int64());
    } else {
      return bad();
    }
    self->phones_.push_back(std::move(phone));
  }
  return self;
}

bool PairedPhones::requires_sealing() const {
  std::lock_guard lock(mutex_);
  return !phones_.empty() && !allow_plaintext_;
}

bool PairedPhones::plaintext_allowed() const {
  std::lock_guard lock(mutex_);
  return allow_plaintext_;
}

PairingOffer PairedPhones::offer_pairing(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mutex_);
  offer_ = Offer{{desktop_.public_key, generate_pairing_secret(), now + kPairingOfferLifetime}, kPairingAttempts};
  return offer_->offer;
}

void PairedPhones::cancel_pairing() {
  std::lock_guard lock(mutex_);
  offer_.reset();
}

std::expected<Admitted, Refusal> PairedPhones::admit(const inbound::Envelope& envelope,
                                                     std::chrono::system_clock::time_point now) {
  auto phone = key_from(envelope.phone);
  if (!phone) return refuse("malformed phone key");
  if (envelope.kind == inbound::Envelope::Kind::Pair) return admit_pairing(envelope, *phone, now);
  return admit_sealed(envelope, *phone);
}

// Applies `edit` to the state under the lock and, unless it refused, writes the state it left to
// the file outside the lock; `not_saved` prefixes the file's error.
template <class Edit>
std::invoke_result_t<Edit&> PairedPhones::change(Edit edit, std::string_view not_saved) {
  std::string text;
  std::uint64_t version = 0;
  std::optional<std::invoke_result_t<Edit&>> result;
  {
    std::lock_guard lock(mutex_);
    result.emplace(edit());
    if (!*result) return std::move(*result);
    version = ++version_;
    text = encode_locked();
  }
  if (auto saved = save(std::move(text), version); !saved) return refuse(std::string(not_saved) + saved.error());
  return std::move(*result);
}

std::expected<Admitted, Refusal> PairedPhones::admit_sealed(const inbound::Envelope& e, const PublicKey& phone) {
  auto box = from_base64url(e.box);
  if (!box) return refuse("malformed box");
  return change(
      [&]() -> std::expected<Admitted, Refusal> {
        auto it = std::find_if(phones_.begin(), phones_.end(), [&](const Phone& p) { return p.info.key == phone; });
        if (it == phones_.end()) return refuse("unknown phone");
        if (e.counter <= it->counter) return refuse("replayed or out of order");
        auto keys = desktop_channel(desktop_, phone);
        if (!keys) return refuse("unusable phone key");
        Parties parties{.phone = phone, .desktop = desktop_.public_key};
        auto plain = open(keys->to_desktop, Direction::ToDesktop, e.counter, parties,
                          {reinterpret_cast<const char*>(box->data()), box->size()});
        if (!plain) return refuse("failed authentication");
        auto content = parse_sealed_content(*plain);
        sodium_memzero(plain->data(), plain->size());
        if (!content) return refuse("malformed content");
        it->counter = e.counter;
        return Admitted{std::move(*content), std::nullopt, {}, Reply(keys->to_phone, e.counter, parties)};
      },
      "counter not saved: ");
}

std::expected<Admitted, Refusal> PairedPhones::admit_pairing(const inbound::Envelope& e, const PublicKey& phone,
                                                             std::chrono::system_clock::time_point now) {
  auto box = from_base64url(e.box);
  if (!box) return refuse("malformed box");
  return change(
      [&]() -> std::expected<Admitted, Refusal> {
        if (!offer_) return refuse("no pairing offer");
        if (now >= offer_->offer.expires) {
          offer_.reset();
          return refuse("pairing offer expired");
        }
        Parties parties{.phone = phone, .desktop = desktop_.public_key};
        auto key = desktop_pairing_key(desktop_, phone, offer_->offer.secret);
        auto keys = desktop_channel(desktop_, phone);
        auto plain = key && keys ? open(*key, Direction::ToDesktop, 0, parties,
                                        {reinterpret_cast<const char*>(box->data()), box->size()})
                                 : std::nullopt;
        auto name = plain ? phone_name(*plain) : std::nullopt;
        if (!name) {
          if (--offer_->attempts_left <= 0) {
            offer_.reset();
            return refuse("too many pairing attempts");
          }
          return refuse("failed authentication");
        }
        auto sas = short_authentication_string(parties, offer_->offer.secret);
        offer_.reset();  // one secret, one phone
        PhoneInfo info{phone, std::move(*name), rfc3339(now)};
        auto existing =
            std::find_if(phones_.begin(), phones_.end(), [&](const Phone& p) { return p.info.key == phone; });
        if (existing != phones_.end()) {
          existing->info = info;
        } else {
          phones_.push_back({info, 0});
        }
        return Admitted{std::nullopt, std::move(info), std::move(sas), Reply(keys->to_phone, 0, parties)};
      },
      "pairing not saved: ");
}

std::vector<PhoneInfo> PairedPhones::phones() const {
  std::lock_guard lock(mutex_);
  std::vector<PhoneInfo> out;
  for (const auto& p : phones_) out.push_back(p.info);
  return out;
}

std::expected<void, std::string> PairedPhones::forget(const PublicKey& phone) {
  auto changed = change(
      [&]() -> std::expected<std::monostate, Refusal> {
        std::erase_if(phones_, [&](const Phone& p) { return p.info.key == phone; });
        return {};
      },
      "");
  if (!changed) return std::unexpected(changed.error().reason);
  return {};
}

std::expected<void, std::string> PairedPhones::allow_plaintext(bool allowed) {
  auto changed = change(
      [&]() -> std::expected<std::monostate, Refusal> {
        allow_plaintext_ = allowed;
        return {};
      },
      "");
  if (!changed) return std::unexpected(changed.error().reason);
  return {};
}

std::string PairedPhones::encode_locked() const {
  bj::object o;
  o["version"] = kFileVersion;
  o["desktop"] = bj::object{{"public", to_base64url(desktop_.public_key)},
                            {"secret", to_base64url({desktop_.secret_key.data(), desktop_.secret_key.size()})}};
  bj::array phones;
  for (const auto& p : phones_) {
    phones.push_back(bj::object{{"key", to_base64url(p.info.key)},
                                {"name", p.info.name},
                                {"paired", p.info.paired_at},
                                {"counter", p.counter}});
  }
  o["phones"] = std::move(phones);
  o["allowPlaintext"] = allow_plaintext_;
  return bj::serialize(o);
}

std::expected<void, std::string> PairedPhones::save(std::string text, std::uint64_t version) {
  std::lock_guard lock(file_mutex_);
  std::expected<void, std::string> result;
  // A later state already on disk holds this one's changes too.
  if (version > written_version_) {
    auto tmp = path_;
    tmp.replace_extension(".tmp");
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    result = write_file_atomically(path_, tmp, text);
    if (result) written_version_ = version;
  }
  sodium_memzero(text.data(), text.size());
  return result;
}

}  // namespace heron::seal
