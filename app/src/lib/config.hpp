// The run-time configuration, read once from HERON_* environment variables and never changed.
#pragma once

#include <string>

namespace heron {

struct Config {
  std::string relay_ws_url;
  std::string api_base;
  std::string session_id;
  std::string app_version;
  std::string request_type;
  // A PEM file with one more trusted root for the relay and the account service (a development
  // server on the local network); empty: only the compiled-in roots.
  std::string extra_ca{};
};

// Reads HERON_RELAY_WS, HERON_API_BASE, HERON_SESSION_ID, HERON_APP_VERSION, HERON_REQUEST_TYPE and
// HERON_EXTRA_CA in that order. A variable set to valid UTF-8 is taken verbatim (empty stays empty); an unset or
// non-UTF-8 one takes its default.
Config read_config();

// Diagnostic form naming the record and every field: Config { relay_ws_url: "…", … }.
std::string to_string(const Config& cfg);

}  // namespace heron
