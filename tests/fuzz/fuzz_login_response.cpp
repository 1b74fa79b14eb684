// libFuzzer target: the account service's answer to a sign-in or a refresh, as the account calls
// read it: the strict JSON reader, the answer's members, and the token pair taken from them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/login_response.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = heron::parse_login_response(body);
  if (!parsed) {
    // A refusal always says why: its text goes into "server error: parse: …".
    if (parsed.error().empty()) std::abort();
    return 0;
  }
  // A pair taken from an answer never holds an empty token; a refusal has a text to show.
  if (auto pair = heron::login_tokens(*parsed)) {
    if (pair->access_token.empty() || pair->refresh_token.empty()) std::abort();
  } else if (pair.error().display().empty()) {
    std::abort();
  }
  if (auto pair = heron::refreshed_tokens(*parsed, "held-refresh-token")) {
    if (pair->access_token.empty() || pair->refresh_token.empty()) std::abort();
  } else if (pair.error().terminal()) {
    std::abort();  // an answer the service gave with 2xx is never a refusal of the refresh token
  }
  return 0;
}
