// libFuzzer target: auth.json's content as the start-up load reads it, and the strict JSON reader
// under it compared with the library's own reader.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/credential_file.hpp"
#include "lib/strict_json.hpp"
#include "lib/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = heron::decode_stored_auth(text);
  if (record) {
    // Whatever loads is saved again in a form that loads back the same.
    auto again = heron::decode_stored_auth(heron::encode_stored_auth(*record));
    if (!again || *again != *record) std::abort();
    // The load refuses invalid UTF-8 before it decodes; the decoder must not let any through.
    if (!heron::text::is_valid_utf8(record->access_token) || !heron::text::is_valid_utf8(record->refresh_token) ||
        !heron::text::is_valid_utf8(record->email)) {
      std::abort();
    }
  }
  // The strict reader accepts a subset of JSON: what it accepts, the library reads the same way.
  // Compared as text: both read 0e400 as NaN, which is unequal to itself.
  if (auto strict = heron::json::parse_strict(text)) {
    boost::system::error_code ec;
    auto plain = boost::json::parse(text, ec);
    if (ec || boost::json::serialize(plain) != boost::json::serialize(*strict)) std::abort();
  }
  return 0;
}
