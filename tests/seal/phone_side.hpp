// The phone's half of sealing, as the phone app does it, for tests on the desktop's side.
#pragma once

#include <string>
#include <string_view>

#include "protocol/protocol.hpp"
#include "seal/paired_phones.hpp"
#include "seal/sealed.hpp"

namespace heron::test {

struct TestPhone {
  seal::KeyPair keys = seal::generate_key_pair();

  std::string key_text() const { return seal::to_base64url(keys.public_key); }

  inbound::Envelope pairing_request(const seal::PairingOffer& offer,
                                    std::string_view body = R"({"name":"Pixel"})") const {
    auto key = *seal::phone_pairing_key(keys, offer.desktop, offer.secret);
    seal::Parties parties{.phone = keys.public_key, .desktop = offer.desktop};
    return {inbound::Envelope::Kind::Pair, key_text(), 0,
            b64(*seal::seal(key, seal::Direction::ToDesktop, 0, parties, body))};
  }
  inbound::Envelope sealed(const seal::PublicKey& desktop, std::uint64_t n, std::string_view content) const {
    auto channel = *seal::phone_channel(keys, desktop);
    seal::Parties parties{.phone = keys.public_key, .desktop = desktop};
    return {inbound::Envelope::Kind::Sealed, key_text(), n,
            b64(*seal::seal(channel.to_desktop, seal::Direction::ToDesktop, n, parties, content))};
  }
  // The text of an acknowledgement's box for the operation sealed with counter `n`; empty when it
  // does not open.
  std::string open_reply(const seal::PublicKey& desktop, std::uint64_t n, std::string_view box_text) const {
    auto box = seal::from_base64url(box_text);
    if (!box) return {};
    auto channel = *seal::phone_channel(keys, desktop);
    seal::Parties parties{.phone = keys.public_key, .desktop = desktop};
    auto plain = seal::open(channel.to_phone, seal::Direction::ToPhone, n, parties,
                            {reinterpret_cast<const char*>(box->data()), box->size()});
    return plain.value_or("");
  }

  static std::string b64(const std::string& bytes) {
    return seal::to_base64url({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }
};

// The relay frame that carries `envelope` as operation `op_id`.
inline std::string envelope_frame(std::string_view op_id, const inbound::Envelope& e) {
  std::string kind = e.kind == inbound::Envelope::Kind::Pair ? "pair" : "sealed";
  std::string frame = R"({"type":"op","opId":")" + std::string(op_id) + R"(","op":{"kind":")" + kind +
                      R"(","v":1,"phone":")" + e.phone + R"(","box":")" + e.box + '"';
  if (e.kind == inbound::Envelope::Kind::Sealed) frame += R"(,"n":)" + std::to_string(e.counter);
  return frame + "}}";
}

}  // namespace heron::test
