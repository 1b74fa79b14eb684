// heron-server's settings: a config file of "key = value" lines (read with Boost.PropertyTree's INI
// parser), then flags of the same names (--state-dir for state_dir), which win. Every key is listed
// once, with its documentation, in config.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace heron::server {

struct ServerConfig {
  std::string listen = "127.0.0.1";
  unsigned short port = 8787;
  std::filesystem::path state_dir;  // empty: /var/lib/heron-server (serve), in memory (dev)
  // Empty: SQLite in state_dir. "postgresql://…" (or libpq's key=value form): a PostgreSQL
  // database shared by several instances.
  std::string storage;
  int storage_pool = 4;  // PostgreSQL connections per instance
  // Empty: routing within this process. "redis://host:port" or "unix:/path": instances share their
  // desktops and phones through this Redis.
  std::string redis;
  std::filesystem::path tls_cert, tls_key;
  // Where browsers reach this server when that is not its own address (a reverse proxy, a name):
  // their origins and host names are accepted besides the listening address's.
  std::vector<std::string> public_url;
  // Peers whose X-Forwarded-For is believed (a reverse proxy in front of this server).
  std::vector<std::string> trusted_proxies;
  std::chrono::seconds access_token_ttl{15 * 60};
  std::chrono::seconds refresh_token_ttl{30 * 24 * 3600};
  int connections_per_address = 64;
  // Unset: 5 when serving; no throttling in the development mode, whose tests fail on purpose.
  std::optional<int> failures_before_throttle;
  // A receiver reads messages of at most 512 KiB; what a phone sends, with the relay's envelope
  // around it, must fit.
  std::size_t max_message_bytes = 512 * 1024 - 1024;
  std::chrono::seconds request_time{10};
  std::filesystem::path ca_cert;  // served at /heron-ca.crt, for phones to install
  bool verbose = false;
  // Development mode only.
  std::string demo_account = "demo@heron.example";
  std::string demo_password = "heron-demo";
  std::filesystem::path accounts_file;
};

// Where `serve` and the administration commands look when --config is not given.
inline constexpr const char* kDefaultConfigFile = "/etc/heron-server/heron-server.conf";

// Reads the file (a missing default file is no error; a missing named one is), then the flags.
// `args` are what follows the command; those that are not settings are returned in `rest`.
struct ParsedArgs {
  ServerConfig config;
  std::vector<std::string> rest;
};
std::expected<ParsedArgs, std::string> parse_config(const std::vector<std::string>& args, bool development);

// Every key with its meaning and default, for --help and the manual page.
std::string config_reference();

}  // namespace heron::server
