#include "lib/config.hpp"

#include <cstdlib>

#include "heron/build_config.hpp"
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

Config read_config() {
  Config cfg;
  cfg.relay_ws_url = env_or("HERON_RELAY_WS", build::default_relay_ws_url);
  cfg.api_base = env_or("HERON_API_BASE", build::default_api_base);
  cfg.session_id = env_or("HERON_SESSION_ID", kDefaultSessionId);
  cfg.app_version = env_or("HERON_APP_VERSION", kDefaultAppVersion);
  cfg.request_type = env_or("HERON_REQUEST_TYPE", kDefaultRequestType);
  cfg.extra_ca = env_or("HERON_EXTRA_CA", "");
  return cfg;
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
