// The pairing QR code, read back by a real decoder (zbarimg) from an image of the modules the
// window draws.
#include "shell/qr_code.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/temp_home.hpp"

namespace heron::shell {
namespace {

// The modules as a PGM image: 4 pixels a module and the 4-module quiet zone the standard asks for.
void write_pgm(const QrCode& code, const std::filesystem::path& path) {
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

std::string decode(const std::filesystem::path& image) {
  const std::string command = "zbarimg --quiet --raw -Sdisable -Sqrcode.enable '" + image.string() + "' 2>&1";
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

TEST(QrCode, WhatIsDrawnReadsBackAsTheAddress) {
  test::TempHome home;
  const std::string link =
      "https://api.heron.example/#pair=1&session=a+b%26c&key=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"
      "&secret=8PHy8_T19vf4-fr7_P3-_w";
  for (const std::string& text : {link, std::string(1500, 'x') + "#" + link}) {
    auto code = make_qr_code(text);
    ASSERT_TRUE(code);
    ASSERT_EQ(code->dark.size(), static_cast<std::size_t>(code->size * code->size));
    auto image = home.path() / "qr.pgm";
    write_pgm(*code, image);
    EXPECT_EQ(decode(image), text);
  }
}

TEST(QrCode, TextBeyondTheLargestCodeIsRefusedAndTheJsonIsWhatThePageDraws) {
  EXPECT_FALSE(make_qr_code(std::string(4000, 'x')));
  auto code = make_qr_code("h");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size, 21);  // the smallest code
  auto json = qr_code_json(*code);
  EXPECT_EQ(json.rfind(R"({"size":21,"modules":")", 0), 0u) << json;
  EXPECT_EQ(json.size(), std::string(R"({"size":21,"modules":""})").size() + 21 * 21);
}

}  // namespace
}  // namespace heron::shell
