// libFuzzer target: a dictated text (any bytes) through keysyms_of_text, which the typing route and
// every Linux synthesiser share. Checked: it fails exactly on invalid UTF-8 or on a character no
// keysym types (a control other than line feed and tab, a noncharacter); otherwise there is one
// keysym per character and each types that character back.
#include <xkbcommon/xkbcommon.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/text.hpp"
#include "platform/linux_desktop.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto syms = heron::platform::keysyms_of_text(text);

  std::size_t i = 0;
  bool typable = heron::text::is_valid_utf8(text);
  for (std::size_t at = 0; typable && at < text.size(); ++i) {
    const char32_t c = *heron::text::next_utf8(text, at);
    const std::uint32_t sym = heron::platform::keysym_of(c);
    if (sym == XKB_KEY_NoSymbol) {
      typable = false;
      break;
    }
    const char32_t back = sym == XKB_KEY_Return ? U'\n' : sym == XKB_KEY_Tab ? U'\t' : xkb_keysym_to_utf32(sym);
    if (back != c) std::abort();
    if (syms && (i >= syms->size() || (*syms)[i] != sym)) std::abort();
  }
  if (syms.has_value() != typable) std::abort();
  if (syms && syms->size() != i) std::abort();
  return 0;
}
