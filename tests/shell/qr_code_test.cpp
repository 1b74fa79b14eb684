// The pairing QR code, read back by a real decoder (zbarimg) from an image of the modules the
// window draws.
#include "shell/qr_code.hpp"

#include <gtest/gtest.h>

#include <string>

#include "shell/qr_read.hpp"
#include "support/temp_home.hpp"

namespace heron::shell {
namespace {

TEST(QrCode, WhatIsDrawnReadsBackAsTheAddress) {
  test::TempHome home;
  const std::string link =
      "https://api.heron.example/#pair=1&session=a+b%26c&key=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"
      "&secret=8PHy8_T19vf4-fr7_P3-_w";
  for (const std::string& text : {link, std::string(1500, 'x') + "#" + link}) {
    auto code = make_qr_code(text);
    ASSERT_TRUE(code);
    ASSERT_EQ(code->dark.size(), static_cast<std::size_t>(code->size * code->size));
    EXPECT_EQ(test::read_qr(*code, home.path() / "qr.pgm"), text);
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
