// libFuzzer target: the relay URL built from arbitrary configuration strings, and its redacted form.
// Input lines: relay_ws_url, session_id, then optionally the access token and the host name (the
// rest of the input, newlines included).
#include <boost/url/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "lib/config.hpp"
#include "lib/text.hpp"
#include "relay/relay_url.hpp"

namespace {

// Cuts the next line off `rest`; nullopt when nothing is left.
std::optional<std::string> next_line(std::string_view& rest, bool last = false) {
  if (rest.data() == nullptr) return std::nullopt;
  auto nl = last ? std::string_view::npos : rest.find('\n');
  std::string line(rest.substr(0, nl));
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

// True when one of the "&"-separated pairs of `url`'s query (from the first "?" to any fragment)
// is `encoded_pair`. Only whole pairs count: the configured URL may hold any text of its own.
bool query_carries(std::string_view url, std::string_view encoded_pair) {
  url = url.substr(0, url.find('#'));
  auto qmark = url.find('?');
  if (qmark == std::string_view::npos) return false;
  for (auto pair : heron::text::split(url.substr(qmark + 1), '&')) {
    if (pair == encoded_pair) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  if (rest.data() == nullptr) rest = std::string_view("", 0);
  heron::Config cfg;
  cfg.relay_ws_url = next_line(rest).value_or("");
  cfg.session_id = next_line(rest).value_or("");
  cfg.api_base = "https://api.example";
  cfg.app_version = "410";
  cfg.request_type = "account";
  std::optional<std::string> token = next_line(rest);
  std::optional<std::string> hostname = next_line(rest, true);

  // Redaction never depends on the URL being well formed.
  (void)heron::redact_relay_url(cfg.relay_ws_url, true);
  (void)heron::redact_relay_url(cfg.relay_ws_url, false);

  auto url = heron::build_relay_url(cfg, token, hostname);
  if (!url) return 0;
  if (!boost::urls::parse_absolute_uri(*url)) std::abort();

  auto logged = heron::redact_relay_url(*url, token.has_value());
  if (token && !token->empty()) {
    std::string pair;
    heron::append_form_pair(pair, "token", *token);
    if (!query_carries(*url, pair)) std::abort();  // the real URL carries it
    if (pair != "token=%3Credacted%3E" && query_carries(logged, pair)) std::abort();  // the logged one never
  }
  return 0;
}
