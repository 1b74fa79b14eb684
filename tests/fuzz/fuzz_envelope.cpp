// libFuzzer target: what a paired phone's frame goes through before anything is typed — the
// envelope in the relay frame, its base64url fields, the box's opening (which must refuse what the
// fuzzer makes up) and the reader of an opened box's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "protocol/protocol.hpp"
#include "seal/sealed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = heron::seal::ready();
  if (!ready) std::abort();
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto content = heron::parse_sealed_content(text)) (void)heron::describe(content->op);

  auto msg = heron::parse_inbound(text);
  auto* sealed = msg ? std::get_if<heron::inbound::SealedOp>(&*msg) : nullptr;
  if (!sealed) return 0;
  auto phone = heron::seal::from_base64url(sealed->envelope.phone);
  auto box = heron::seal::from_base64url(sealed->envelope.box);
  if (!phone || !box) return 0;
  heron::seal::Parties parties;
  for (std::size_t i = 0; i < parties.phone.size() && i < phone->size(); ++i) parties.phone[i] = (*phone)[i];
  heron::seal::SecretBytes key;
  std::string_view box_text(reinterpret_cast<const char*>(box->data()), box->size());
  if (heron::seal::open(key, heron::seal::Direction::ToDesktop, sealed->envelope.counter, parties, box_text))
    std::abort();  // a box nobody sealed with this key opened
  return 0;
}
