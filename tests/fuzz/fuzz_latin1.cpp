// libFuzzer target: any bytes through to_latin1, the X11 STRING form of a clipboard text. Checked:
// one output byte per character or invalid sequence (next_utf8's steps), never longer than the
// input, each character up to U+00FF kept as its own byte and everything else a '?'.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view utf8(reinterpret_cast<const char*>(data), size);
  const std::string latin1 = heron::text::to_latin1(utf8);
  if (latin1.size() > utf8.size()) std::abort();
  std::size_t out = 0;
  for (std::size_t at = 0; at < utf8.size(); ++out) {
    const std::size_t before = at;
    const auto c = heron::text::next_utf8(utf8, at);
    if (at <= before || at > utf8.size()) std::abort();  // always moves on, never past the end
    if (out >= latin1.size()) std::abort();
    const char expected = c && *c < 0x100 ? static_cast<char>(*c) : '?';
    if (latin1[out] != expected) std::abort();
    if (c && heron::text::utf8_of(*c) != utf8.substr(before, at - before)) std::abort();
  }
  if (out != latin1.size()) std::abort();
  return 0;
}
