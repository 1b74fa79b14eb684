#include "lib/config.hpp"

#include <cstdlib>

#include <boost/json.hpp>

#include "heron/build_config.hpp"
#include "lib/atomic_file.hpp"
#include "lib/strict_json.hpp"
#include "lib/text.hpp"

namespace heron {
namespace {

constexpr std::string_view kDefaultSessionId = "dev";
constexpr std::string_view kDefaultAppVersion = "410";
constexpr std::string_view kDefaultRequestType = "account";

std::string env_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || !text::is_valid_utf8(v)) return std::string(fallback);
  return v;
}

}  // namespace

std::optional<std::filesystem::path> server_choice_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  std::filesystem::path base;
  if (xdg != nullptr && *xdg == '/') base = xdg;
  else if (home != nullptr && *home != '\0') base = std::filesystem::path(home) / ".config";
  else return std::nullopt;
  return base / build::package_name / "server.json";
}

std::string encode_server_choice(const ServerChoice& choice) {
  boost::json::object o;
  o["api_base"] = choice.api_base;
  o["relay_ws_url"] = choice.relay_ws_url;
  o["extra_ca"] = choice.extra_ca;
  return boost::json::serialize(o);
}

std::optional<ServerChoice> decode_server_choice(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v || !v->is_object()) return std::nullopt;
  ServerChoice c;
  for (auto [key, field] : {std::pair{"api_base", &c.api_base}, {"relay_ws_url", &c.relay_ws_url},
                            {"extra_ca", &c.extra_ca}}) {
    auto* member = v->as_object().if_contains(key);
    if (member == nullptr || !member->is_string()) return std::nullopt;
    *field = std::string(member->as_string());
  }
  if (c.api_base.empty() || c.relay_ws_url.empty()) return std::nullopt;
  return c;
}

Config read_config(const std::optional<ServerChoice>& chosen) {
  Config cfg;
  cfg.relay_ws_url = env_or("HERON_RELAY_WS", chosen ? chosen->relay_ws_url : build::default_relay_ws_url);
  cfg.api_base = env_or("HERON_API_BASE", chosen ? chosen->api_base : build::default_api_base);
  cfg.session_id = env_or("HERON_SESSION_ID", kDefaultSessionId);
  cfg.app_version = env_or("HERON_APP_VERSION", kDefaultAppVersion);
  cfg.request_type = env_or("HERON_REQUEST_TYPE", kDefaultRequestType);
  cfg.extra_ca = env_or("HERON_EXTRA_CA", chosen ? chosen->extra_ca : "");
  return cfg;
}

Config read_config() {
  std::optional<ServerChoice> chosen;
  if (auto path = server_choice_path()) {
    if (auto text = read_whole_file(*path)) chosen = decode_server_choice(*text);
  }
  return read_config(chosen);
}

std::string to_string(const Config& cfg) {
  std::string out = "Config { relay_ws_url: ";
  text::append_quoted(out, cfg.relay_ws_url);
  out += ", api_base: ";
  text::append_quoted(out, cfg.api_base);
  out += ", session_id: ";
  text::append_quoted(out, cfg.session_id);
  out += ", app_version: ";
  text::append_quoted(out, cfg.app_version);
  out += ", request_type: ";
  text::append_quoted(out, cfg.request_type);
  out += ", extra_ca: ";
  text::append_quoted(out, cfg.extra_ca);
  out += " }";
  return out;
}

}  // namespace heron
