// The tray's PNG decoding against Qt's own reader: the same pixels for the embedded dots and for
// 8-bit PNGs of every colour type, nothing for bytes that are not a whole PNG.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include "shell/qt_tray.hpp"
#include "tray/tray.hpp"

namespace heron::test {
namespace {

std::span<const std::uint8_t> bytes_of(const QByteArray& a) {
  return {reinterpret_cast<const std::uint8_t*>(a.constData()), static_cast<std::size_t>(a.size())};
}

QImage qt_decoded(std::span<const std::uint8_t> png) {
  QImage reference;
  EXPECT_TRUE(reference.loadFromData(png.data(), static_cast<int>(png.size()), "PNG"));
  return reference.convertToFormat(QImage::Format_ARGB32);
}

void expect_same_pixels(const QImage& ours, const QImage& reference) {
  ASSERT_EQ(ours.format(), QImage::Format_ARGB32);
  ASSERT_EQ(ours.size(), reference.size());
  for (int y = 0; y < ours.height(); ++y) {
    for (int x = 0; x < ours.width(); ++x) {
      ASSERT_EQ(ours.pixel(x, y), reference.pixel(x, y)) << "at " << x << "," << y;
    }
  }
}

TEST(PngDecode, TheDotsDecodeAsQtDecodesThem) {
  for (Dot dot : {Dot::Gray, Dot::Teal, Dot::Amber}) {
    SCOPED_TRACE(static_cast<int>(dot));
    auto ours = shell::decode_png(dot_png(dot));
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->size(), QSize(32, 32));
    expect_same_pixels(*ours, qt_decoded(dot_png(dot)));
  }
}

TEST(PngDecode, EveryColourTypeDecodesAsQtDecodesIt) {
  // A gradient with partly transparent pixels, written by Qt in each of these formats.
  QImage source(7, 5, QImage::Format_ARGB32);
  for (int y = 0; y < source.height(); ++y) {
    for (int x = 0; x < source.width(); ++x) source.setPixel(x, y, qRgba(x * 36, y * 60, 255 - x * 30, 40 + y * 50));
  }
  const QImage::Format formats[] = {QImage::Format_ARGB32, QImage::Format_RGB32, QImage::Format_Grayscale8,
                                    QImage::Format_Indexed8, QImage::Format_Mono};
  for (QImage::Format format : formats) {
    SCOPED_TRACE(static_cast<int>(format));
    QByteArray png;
    QBuffer out(&png);
    out.open(QIODevice::WriteOnly);
    ASSERT_TRUE(source.convertToFormat(format).save(&out, "PNG"));
    auto ours = shell::decode_png(bytes_of(png));
    ASSERT_TRUE(ours);
    expect_same_pixels(*ours, qt_decoded(bytes_of(png)));
  }
}

TEST(PngDecode, BytesThatAreNotAWholePngGiveNothing) {
  auto gray = dot_png(Dot::Gray);
  std::vector<std::uint8_t> bad_crc(gray.begin(), gray.end());
  bad_crc[bad_crc.size() / 2] ^= 0xff;  // inside the image data: its checksum no longer matches
  const std::vector<std::uint8_t> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  const std::vector<std::uint8_t> text = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
  const struct {
    const char* what;
    std::span<const std::uint8_t> bytes;
  } cases[] = {
      {"nothing", {}},
      {"text", text},
      {"the signature alone", signature},
      {"the first half", gray.first(gray.size() / 2)},
      {"the image data cut short", gray.first(gray.size() - 12 - 8)},
      {"a damaged image chunk", bad_crc},
  };
  for (const auto& c : cases) EXPECT_FALSE(shell::decode_png(c.bytes)) << c.what;
}

}  // namespace
}  // namespace heron::test
