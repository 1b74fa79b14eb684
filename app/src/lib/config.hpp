// The run-time configuration, read once at start from HERON_* environment variables and the server
// the user chose (heron-receiver --server), and never changed.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

using SharedConfig = std::shared_ptr<const Config>;

// The server the user chose: where its account service and relay are, and the certificate authority
// to trust for it (empty: the compiled-in roots only).
struct ServerChoice {
  std::string api_base;
  std::string relay_ws_url;
  std::string extra_ca;

  bool operator==(const ServerChoice&) const = default;
};

// $XDG_CONFIG_HOME/heron-receiver/server.json (~/.config when XDG_CONFIG_HOME is unset); nullopt
// without either.
std::optional<std::filesystem::path> server_choice_path();
// The compact JSON form saved, and its strict reading (nullopt for anything else).
std::string encode_server_choice(const ServerChoice& choice);
std::optional<ServerChoice> decode_server_choice(std::string_view text);

// Reads HERON_RELAY_WS, HERON_API_BASE, HERON_SESSION_ID, HERON_APP_VERSION, HERON_REQUEST_TYPE and
// HERON_EXTRA_CA in that order. A variable set to valid UTF-8 is taken verbatim (empty stays empty); an unset or
// non-UTF-8 one takes the chosen server's value (relay, API base, CA) when `chosen` holds one, else
// its default.
Config read_config(const std::optional<ServerChoice>& chosen);
// The same with the choice saved at server_choice_path(), if any.
Config read_config();

// Diagnostic form naming the record and every field: Config { relay_ws_url: "…", … }.
std::string to_string(const Config& cfg);

}  // namespace heron
