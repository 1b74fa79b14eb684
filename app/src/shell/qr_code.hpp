// A QR code's modules, for the window to draw: the pairing address a phone scans.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace heron::shell {

struct QrCode {
  int size = 0;                      // modules per side, without the quiet zone
  std::vector<std::uint8_t> dark;    // size * size, row by row: 1 dark, 0 light
};

// Byte mode, error correction level M (a code shown on a screen is seldom damaged; fewer modules
// read better from across a desk). nullopt when `text` does not fit a QR code.
std::optional<QrCode> make_qr_code(std::string_view text);

// {"size":N,"modules":"0110…"}: what the page draws.
std::string qr_code_json(const QrCode& code);

}  // namespace heron::shell
