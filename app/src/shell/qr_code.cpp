#include "shell/qr_code.hpp"

#include <qrencode.h>

#include <boost/json.hpp>
#include <memory>

namespace heron::shell {

std::optional<QrCode> make_qr_code(std::string_view text) {
  // QRcode_encodeData takes a length, so a NUL inside the text is encoded rather than ending it.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> encoded(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!encoded) return std::nullopt;
  QrCode code;
  code.size = encoded->width;
  code.dark.resize(static_cast<std::size_t>(code.size) * static_cast<std::size_t>(code.size));
  for (std::size_t i = 0; i < code.dark.size(); ++i) code.dark[i] = encoded->data[i] & 1;
  return code;
}

std::string qr_code_json(const QrCode& code) {
  std::string modules;
  modules.reserve(code.dark.size());
  for (auto d : code.dark) modules += d ? '1' : '0';
  return boost::json::serialize(boost::json::object{{"size", code.size}, {"modules", std::move(modules)}});
}

}  // namespace heron::shell
