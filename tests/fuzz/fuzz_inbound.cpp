// libFuzzer target: one relay text frame through parse_inbound, as the session reads it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "protocol/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto msg = heron::parse_inbound(frame);
  if (!msg) return 0;
  // What the session does next with a parsed message: log the operation, show the state.
  if (auto* op = std::get_if<heron::inbound::Op>(&*msg)) (void)heron::describe(op->op);
  if (auto* st = std::get_if<heron::inbound::State>(&*msg)) {
    if (static_cast<int>(st->state) > static_cast<int>(heron::RelayState::Unpaired)) std::abort();
    (void)heron::wire_name(st->state);
  }
  return 0;
}
