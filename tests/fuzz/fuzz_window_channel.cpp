// libFuzzer target: what the window program and the receiver read from each other, one JSON object
// per line: the line reader, and the decoders of both directions.
#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "shell/common/window_channel.hpp"

namespace wc = heron::shell::window_channel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = QByteArrayView(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

  // Lines come out whole, without their newline, however the bytes arrive.
  wc::LineReader reader;
  reader.append(bytes.first(bytes.size() / 2));
  reader.append(bytes.sliced(bytes.size() / 2));
  while (auto line = reader.next()) {
    if (line->contains('\n') || line->size() > wc::LineReader::kMaxLine) std::abort();
  }

  // A message that was read is written as a line that reads back as the same kind of message.
  if (auto message = wc::decode_to_window(bytes)) {
    const QByteArray again = wc::encode(*message);
    if (!again.endsWith('\n')) std::abort();
    auto decoded = wc::decode_to_window(QByteArrayView(again).chopped(1));
    if (!decoded || decoded->index() != message->index()) std::abort();
  }
  if (auto invoke = wc::decode_invoke(bytes)) {
    const QByteArray again = wc::encode(*invoke);
    auto decoded = wc::decode_invoke(QByteArrayView(again).chopped(1));
    if (!decoded || decoded->id != invoke->id || decoded->command != invoke->command) std::abort();
  }
  return 0;
}
