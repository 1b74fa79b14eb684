// Reads a QR code the way a phone's camera would: the modules drawn as an image with its quiet
// zone, decoded by zbarimg.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "shell/qr_code.hpp"

namespace heron::test {

// The modules as a PGM image: 4 pixels a module and the 4-module quiet zone the standard asks for.
inline void write_qr_pgm(const shell::QrCode& code, const std::filesystem::path& path) {
  constexpr int kScale = 4, kQuiet = 4;
  const int side = (code.size + 2 * kQuiet) * kScale;
  std::ofstream out(path, std::ios::binary);
  out << "P5\n" << side << " " << side << "\n255\n";
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const int my = y / kScale - kQuiet, mx = x / kScale - kQuiet;
      const bool inside = my >= 0 && mx >= 0 && my < code.size && mx < code.size;
      const bool dark = inside && code.dark[static_cast<std::size_t>(my * code.size + mx)] != 0;
      out.put(static_cast<char>(dark ? 0 : 255));
    }
  }
}

// The text zbarimg reads from the QR code in an image file (PNM, PNG, …); empty when it finds none.
inline std::string read_qr_image(const std::filesystem::path& image) {
  const std::string command = "zbarimg --quiet --raw -Sdisable -Sqrcode.enable '" + image.string() + "' 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The text zbarimg reads from the code, drawn to `scratch` first; empty when it reads nothing.
inline std::string read_qr(const shell::QrCode& code, const std::filesystem::path& scratch) {
  write_qr_pgm(code, scratch);
  return read_qr_image(scratch);
}

}  // namespace heron::test
