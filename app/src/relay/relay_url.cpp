#include "relay/relay_url.hpp"

#include <unistd.h>

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstring>

#include "lib/text.hpp"
#include "protocol/protocol.hpp"

namespace heron {
namespace {

constexpr std::string_view kRedactedTokenPair = "token=%3Credacted%3E";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

void append_form_pair(std::string& query, std::string_view name, std::string_view value) {
  if (!query.empty()) query += '&';
  text::append_form_encoded(query, name);
  query += '=';
  text::append_form_encoded(query, value);
}

std::expected<std::string, std::string> build_relay_url(const Config& cfg,
                                                        const std::optional<std::string>& access_token,
                                                        const std::optional<std::string>& hostname) {
  auto parsed = boost::urls::parse_absolute_uri(cfg.relay_ws_url);
  if (!parsed) return std::unexpected(parsed.error().message());
  boost::urls::url url(*parsed);

  std::string query(url.encoded_query());
  append_form_pair(query, "role", "desktop");
  append_form_pair(query, "sessionId", cfg.session_id);
  append_form_pair(query, "os", platform_os());
  if (access_token && !access_token->empty()) append_form_pair(query, "token", *access_token);
  if (hostname) append_form_pair(query, "hostname", *hostname);
  url.set_encoded_query(query);
  return std::string(url.buffer());
}

std::string redact_relay_url(std::string_view url, bool token_held) {
  if (!token_held) return std::string(url);
  // Split by hand rather than parse: redaction must not depend on the URL being well formed.
  auto hash = url.find('#');
  std::string_view fragment = hash == std::string_view::npos ? "" : url.substr(hash);
  std::string_view rest = url.substr(0, hash);
  auto qmark = rest.find('?');
  std::string_view head = rest.substr(0, qmark);
  std::string_view old_query = qmark == std::string_view::npos ? "" : rest.substr(qmark + 1);

  std::string out(head);
  out += '?';
  for (std::string_view pair : text::split(old_query, '&')) {
    if (pair.empty() || form_decode(pair.substr(0, pair.find('='))) == "token") continue;
    out += pair;
    out += '&';
  }
  out += kRedactedTokenPair;
  out += fragment;
  return out;
}

std::optional<std::string> read_hostname() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return std::nullopt;
  std::string name(buf.data(), ::strnlen(buf.data(), buf.size()));
  if (!text::is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace heron
