/*
 * Builds a ServerConfig from a table of named settings, each pairing its help text with a setter
 * that parses and checks one string value. parse_config first finds any --config file, or the
 * system default outside development mode, and applies its top-level keys. It then applies
 * command-line flags, so a flag overrides the file, and flags not in the table go to rest
 * unchanged. config_reference prints the same table as help, showing each name also as a flag.
 */
#include "config.hpp"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <algorithm>
#include <charconv>
#include <optional>
#include <functional>
#include <span>

namespace heron::server {
namespace {

using Setter = std::function<std::optional<std::string>(ServerConfig&, const std::string&)>;

// A setter returns nothing on success, or the end of an error sentence that apply prefixes with
// the source and the setting's name.
struct Key {
  const char* name;
  const char* meaning;
  Setter set;
};

template <class T>
std::optional<T> number(const std::string& v) {
  T out{};
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // Accepts only a value that from_chars consumes completely: "12" gives 12, while "12s", " 12",
  // "-3" for an unsigned type, an overflowing number and an empty string give nothing.
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

// Splits at every comma and every space and drops empty pieces: "a, b,,c" gives a, b and c.
std::vector<std::string> list(const std::string& v) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= v.size()) {
    auto end = v.find_first_of(", ", start);
    if (end == std::string::npos) end = v.size();
    if (end > start) out.push_back(v.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

template <class T>
Setter count(T ServerConfig::* field, T least) {
  return [=](ServerConfig& c, const std::string& v) -> std::optional<std::string> {
    auto n = number<T>(v);
    // With least 1, "0" fails with "a whole number of at least 1", and the field keeps its earlier
    // value.
    if (!n || *n < least) return "a whole number of at least " + std::to_string(least);
    c.*field = *n;
    return std::nullopt;
  };
}

// Parsed as long and required to be at least 1, so no setting set through this can be zero
// seconds.
Setter seconds(std::chrono::seconds ServerConfig::* field) {
  return [=](ServerConfig& c, const std::string& v) -> std::optional<std::string> {
    auto n = number<long>(v);
    if (!n || *n < 1) return "a number of seconds, at least 1";
    c.*field = std::chrono::seconds(*n);
    return std::nullopt;
  };
}

// Any string, empty included, is stored as given; T must be assignable from a std::string, as
// std::filesystem::path is for state_dir.
template <class T>
Setter text(T ServerConfig::* field) {
  return [=](ServerConfig& c, const std::string& v) -> std::optional<std::string> {
    c.*field = v;
    return std::nullopt;
  };
}

// A new list replaces the old one instead of adding to it, so a flag overrides the whole file
// entry.
Setter strings(std::vector<std::string> ServerConfig::* field) {
  return [=](ServerConfig& c, const std::string& v) -> std::optional<std::string> {
    c.*field = list(v);
    return std::nullopt;
  };
}

const std::vector<Key>& keys() {
  static const std::vector<Key> k{
      {"listen", "address to listen on (default 127.0.0.1; 0.0.0.0 or :: for every address)", text(&ServerConfig::listen)},
      {"port", "TCP port (default 8787; 0 picks a free one)",
       [](ServerConfig& c, const std::string& v) -> std::optional<std::string> {
         // Parsed as unsigned first, so a value above 65535 is refused instead of wrapping into an
         // unsigned short.
         auto n = number<unsigned>(v);
         if (!n || *n > 65535) return "a port number";
         c.port = static_cast<unsigned short>(*n);
         return std::nullopt;
       }},
      {"state_dir", "folder of the database, heron.db (default /var/lib/heron-server)", text(&ServerConfig::state_dir)},
      {"storage",
       "where accounts and tokens live: empty for SQLite in state_dir, or postgresql://user@host/db for a "
       "database several instances share (put a password in the config file or ~/.pgpass, never a flag)",
       [](ServerConfig& c, const std::string& v) -> std::optional<std::string> {
         // Besides the two URL schemes, any value containing '=' is also let through.
         if (!v.empty() && !v.starts_with("postgresql://") && !v.starts_with("postgres://") &&
             v.find('=') == std::string::npos) {
           return "empty (SQLite) or a PostgreSQL URL, postgresql://user@host:port/database";
         }
         c.storage = v;
         return std::nullopt;
       }},
      {"storage_pool", "PostgreSQL connections each instance keeps open (default 4)", count(&ServerConfig::storage_pool, 1)},
      {"redis",
       "empty for routing within this process, or redis://host:port (unix:/path for a socket) for instances "
       "behind one load balancer, which then reach each other's desktops",
       [](ServerConfig& c, const std::string& v) -> std::optional<std::string> {
         if (!v.empty() && !v.starts_with("redis://") && !v.starts_with("unix:")) return "redis://host:port or unix:/path";
         c.redis = v;
         return std::nullopt;
       }},
      {"tls_cert", "PEM certificate chain; with tls_key, serve HTTPS and WSS (re-read on SIGHUP)",
       text(&ServerConfig::tls_cert)},
      {"tls_key", "PEM private key of tls_cert", text(&ServerConfig::tls_key)},
      {"public_url", "addresses browsers use to reach this server, comma-separated (https://dictate.example.org)",
       strings(&ServerConfig::public_url)},
      {"trusted_proxies", "addresses of reverse proxies whose X-Forwarded-For is believed, comma-separated",
       strings(&ServerConfig::trusted_proxies)},
      {"access_token_ttl", "seconds an access token is accepted (default 900)", seconds(&ServerConfig::access_token_ttl)},
      {"refresh_token_ttl", "seconds a refresh token is accepted (default 2592000, 30 days)",
       seconds(&ServerConfig::refresh_token_ttl)},
      {"connections_per_address", "open connections allowed from one address (default 64)",
       count(&ServerConfig::connections_per_address, 1)},
      {"failures_before_throttle",
       "failed sign-ins or token presentations from one address or for one account before each further "
       "one makes the next attempt wait, 1 s doubling up to 60 s (default 5)",
       [](ServerConfig& c, const std::string& v) -> std::optional<std::string> {
         auto n = number<int>(v);
         if (!n || *n < 0) return "a whole number of at least 0";
         c.failures_before_throttle = *n;
         return std::nullopt;
       }},
      {"max_message_bytes", "largest WebSocket message accepted (default 523264: what a receiver reads, less the envelope)",
       [](ServerConfig& c, const std::string& v) -> std::optional<std::string> {
         auto n = number<std::size_t>(v);
         if (!n || *n < 1024) return "a number of bytes, at least 1024";
         c.max_message_bytes = *n;
         return std::nullopt;
       }},
      {"request_time", "seconds a client has for the TLS handshake and for each request (default 10)",
       seconds(&ServerConfig::request_time)},
      {"ca_cert", "a certificate authority's PEM file served at /heron-ca.crt for phones to install",
       text(&ServerConfig::ca_cert)},
      {"verbose", "one log line per request and per connection (true or false)",
       [](ServerConfig& c, const std::string& v) -> std::optional<std::string> {
         if (v != "true" && v != "false") return "true or false";
         c.verbose = v == "true";
         return std::nullopt;
       }},
      {"demo_account", "development mode: the account made at start (default demo@heron.example)",
       text(&ServerConfig::demo_account)},
      {"demo_password", "development mode: its password (default heron-demo)", text(&ServerConfig::demo_password)},
      {"accounts_file", "development mode: accounts made at start, {\"accounts\":[{\"email\",\"password\"}]}",
       text(&ServerConfig::accounts_file)},
  };
  return k;
}

// A linear search by exact name; names use underscores, so callers convert flag dashes first.
const Key* find_key(std::string_view name) {
  for (auto& k : keys()) {
    if (name == k.name) return &k;
  }
  return nullptr;
}

std::optional<std::string> apply(ServerConfig& c, const std::string& name, const std::string& value,
                                 const std::string& where) {
  auto* k = find_key(name);
  // where names the file or the word flag, so an error reads like "flag: port must be a port
  // number".
  if (!k) return where + ": unknown setting " + name;
  if (auto bad = k->set(c, value)) return where + ": " + name + " must be " + *bad;
  return std::nullopt;
}

}  // namespace

std::expected<ParsedArgs, std::string> parse_config(const std::vector<std::string>& args, bool development) {
  ParsedArgs out;
  std::optional<std::string> file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The first pass only finds the config file, which must be applied before any flag; when
    // --config is given more than once, the last one wins.
    if (args[i] == "--config") {
      if (i + 1 >= args.size()) return std::unexpected("--config needs a file");
      file = args[++i];
    }
  }
  // The development mode reads no system-wide file: what it does must not depend on the machine.
  if (!file && !development && std::filesystem::exists(kDefaultConfigFile)) file = kDefaultConfigFile;
  if (file) {
    boost::property_tree::ptree tree;
    try {
      // read_ini throws on a missing or malformed file, and its message becomes the error.
      boost::property_tree::read_ini(*file, tree);
    } catch (const boost::property_tree::ini_parser_error& e) {
      return std::unexpected(e.what());
    }
    for (auto& [name, node] : tree) {
      // A non-empty node is an INI section whose keys are its children, so it is refused instead
      // of its keys being skipped.
      if (!node.empty()) return std::unexpected(*file + ": sections are not used; put " + name + "'s keys at the top");
      if (auto bad = apply(out.config, name, node.data(), *file)) return std::unexpected(*bad);
    }
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--config") {
      // Skips the file name used in the first pass; if --config ended the list, the first pass has
      // already failed.
      ++i;
      continue;
    }
    // The bare form is caught before the table, so --verbose never takes a value and a following
    // word goes to rest.
    if (a == "--verbose") {
      out.config.verbose = true;
      continue;
    }
    if (!a.starts_with("--") || a == "--help") {
      out.rest.push_back(a);
      continue;
    }
    std::string name = a.substr(2);
    // --state-dir becomes state_dir, so flag names match the table's keys.
    std::replace(name.begin(), name.end(), '-', '_');
    // An unknown flag is not an error here; it goes to rest, and its value is left as the next
    // word.
    if (!find_key(name)) {
      out.rest.push_back(a);
      continue;
    }
    if (i + 1 >= args.size()) return std::unexpected(a + " needs a value");
    if (auto bad = apply(out.config, name, args[++i], "flag")) return std::unexpected(*bad);
  }
  return out;
}

std::string config_reference() {
  std::string out;
  for (auto& k : keys()) {
    std::string flag = k.name;
    std::replace(flag.begin(), flag.end(), '_', '-');
    out += "  " + std::string(k.name) + "  (--" + flag + ")\n      " + k.meaning + "\n";
  }
  return out;
}

}  // namespace heron::server
