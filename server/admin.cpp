/*
 * Runs the administration commands against the server's store, separately from the running server.
 * run_admin refuses any --password flag. It then opens PostgreSQL when storage is set, or else the
 * SQLite file in the state folder, first taking on the folder owner's identity when run as root.
 * After that it dispatches on the first two words. Passwords are read with echo off or from
 * standard input, checked for length and hashed before the store sees them, and status also probes
 * the running server over plain HTTP.
 */
#include "admin.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <ctime>
#include <iostream>

#include "accounts.hpp"
#include "crypto.hpp"
#include "storage/postgres_store.hpp"

namespace heron::server {
namespace {

// The length is in bytes, as std::string::size counts them.
constexpr std::size_t kShortestPassword = 8;

int fail(const std::string& why) {
  std::cerr << "heron-server: " << why << "\n";
  return 1;
}

// One line from the terminal with echo off, or from standard input when it is not a terminal.
std::optional<std::string> read_secret_line(const char* prompt) {
  const bool tty = ::isatty(STDIN_FILENO);
  // The terminal settings are saved before echo is turned off and restored after the read, whether
  // or not a line arrived.
  termios saved{};
  if (tty) {
    std::cerr << prompt << std::flush;
    ::tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  // getline fails only at end of input or on a stream error; an empty line still counts as given.
  bool got = static_cast<bool>(std::getline(std::cin, line));
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
  }
  if (!got) return std::nullopt;
  // Drops a trailing carriage return so a password piped from a file with CRLF line ends matches
  // the one typed.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A new password: typed twice at a terminal, or one line on standard input.
std::expected<std::string, std::string> new_password() {
  auto first = read_secret_line("New password: ");
  if (!first) return std::unexpected("no password given on standard input");
  // Piped input is read once; only at a terminal is a second entry compared, because a typo there
  // cannot be seen.
  if (::isatty(STDIN_FILENO)) {
    auto second = read_secret_line("Repeat it: ");
    if (!second || *second != *first) return std::unexpected("the two passwords differ; nothing changed");
  }
  if (first->size() < kShortestPassword) {
    return std::unexpected("a password needs at least " + std::to_string(kShortestPassword) + " characters");
  }
  return *first;
}

std::string when(UnixTime t) {
  // Zero prints as never instead of as the epoch, 1970-01-01.
  if (t == 0) return "never";
  std::time_t tt = t;
  char buf[32];
  // gmtime gives UTC, so the output does not depend on the machine's zone; the 32-byte buffer
  // holds the 19 characters the format yields.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", std::gmtime(&tt));
  return std::string(buf) + " UTC";
}

// Whether a server answers /healthz on the configured address (plain HTTP only).
std::string probe_health(const ServerConfig& cfg) {
  // A TLS listener would not understand the plain request, so no probe is made.
  if (!cfg.tls_cert.empty()) return "not checked (TLS)";
  try {
    boost::asio::io_context ctx;
    boost::asio::ip::tcp::socket s(ctx);
    // A wildcard listen address is not a destination, so the probe dials the IPv4 loopback address
    // instead.
    auto address = cfg.listen == "0.0.0.0" || cfg.listen == "::" ? std::string("127.0.0.1") : cfg.listen;
    s.connect({boost::asio::ip::make_address(address), cfg.port});
    std::string req = "GET /healthz HTTP/1.1\r\nHost: " + address + ":" + std::to_string(cfg.port) +
                      "\r\nConnection: close\r\n\r\n";
    boost::asio::write(s, boost::asio::buffer(req));
    std::string answer;
    boost::system::error_code ec;
    char buf[1024];
    // Reads until the peer closes (Connection: close asks it to) or any error; the bytes from the
    // last call are appended before the loop breaks.
    for (;;) {
      auto n = s.read_some(boost::asio::buffer(buf), ec);
      answer.append(buf, n);
      if (ec) break;
    }
    auto body = answer.find("\r\n\r\n");
    // Healthy means a 200 status line and a header end; the text after the blank line becomes the
    // report.
    return answer.starts_with("HTTP/1.1 200") && body != std::string::npos ? "running: " + answer.substr(body + 4)
                                                                           : "answering, but not healthy";
  } catch (const std::exception&) {
    return "not running on " + cfg.listen + ":" + std::to_string(cfg.port);
  }
}

// Run as root on a state folder that belongs to the service's account, act as that account, so that
// the database and its journal files stay the service's.
std::optional<std::string> become_state_owner(const std::filesystem::path& dir) {
  struct stat st {};
  // Only root, with a state folder owned by someone other than root, switches identity; otherwise,
  // or if stat fails, the command runs as itself.
  if (::geteuid() != 0 || ::stat(dir.c_str(), &st) != 0 || st.st_uid == 0) return std::nullopt;
  // Supplementary groups and the group are dropped before the user id, since after setuid a
  // non-root process can no longer change them.
  if (::setgroups(0, nullptr) != 0 || ::setgid(st.st_gid) != 0 || ::setuid(st.st_uid) != 0) {
    return "cannot act as the owner of " + dir.string();
  }
  return std::nullopt;
}

}  // namespace

int run_admin(const std::vector<std::string>& words, const ServerConfig& cfg) {
  for (auto& w : words) {
    if (w.starts_with("--password")) {
      return fail("passwords are never taken from the command line (other users can read it); type it at "
                  "the prompt, or give it on standard input");
    }
  }
  auto usage = [] { return fail("usage: heron-server user add|passwd|remove EMAIL, user list, device list [EMAIL], "
                                "device revoke ID, status"); };
  if (words.empty()) return usage();
  if (!init_crypto()) return fail("libsodium cannot start");
  auto db_path = cfg.state_dir / "heron.db";
  Stored<std::unique_ptr<Store>> opened;
  if (!cfg.storage.empty()) {
    // For PostgreSQL, db_path only labels messages and holds redact_url's form of the URL, since
    // it is shown in errors and by status.
    db_path = redact_url(cfg.storage);
    opened = open_postgres_store({.url = cfg.storage, .pool = 1});
  } else {
    // The identity switch comes before any file is touched, so a database or directory made below
    // belongs to the folder's owner.
    if (auto bad = become_state_owner(cfg.state_dir)) return fail(*bad);
    std::error_code fs_ec;
    // Only user add may create a fresh database; any other command on a missing file fails instead
    // of leaving an empty one behind.
    if (!std::filesystem::exists(db_path, fs_ec) && !(words[0] == "user" && words.size() > 1 && words[1] == "add")) {
      return fail("no database at " + db_path.string() + " (add a user first, or name the state folder with --state-dir)");
    }
    std::filesystem::create_directories(cfg.state_dir, fs_ec);
    if (fs_ec) return fail("cannot create " + cfg.state_dir.string() + ": " + fs_ec.message());
    opened = open_sqlite_store(db_path);
  }
  if (!opened) return fail(opened.error().text());
  Store& store = **opened;
  const auto& cmd = words[0];
  const std::string sub = words.size() > 1 ? words[1] : "";
  const std::string arg = words.size() > 2 ? words[2] : "";

  if (cmd == "user" && (sub == "add" || sub == "passwd") && !arg.empty()) {
    if (sub == "add") {
      // A duplicate is refused before the password is asked for, so nobody types one for nothing.
      auto existing = store.find_account(arg);
      if (!existing) return fail(existing.error().text());
      if (*existing) return fail("an account " + arg + " exists already (user passwd changes its password)");
    }
    auto password = new_password();
    if (!password) return fail(password.error());
    auto hash = hash_password(*password);
    if (!hash) return fail("cannot hash the password (out of memory)");
    if (sub == "add") {
      auto id = store.add_account(arg, *hash, unix_now());
      if (!id) return fail(id.error().text());
      std::cout << "added " << arg << "\n";
      return 0;
    }
    // The inner value is false when no account has that email.
    auto changed = store.set_password(arg, *hash);
    if (!changed) return fail(changed.error().text());
    if (!*changed) return fail("no account " + arg);
    std::cout << "password changed for " << arg << "; its devices are signed out\n";
    return 0;
  }
  if (cmd == "user" && sub == "remove" && !arg.empty()) {
    auto removed = store.remove_account(arg);
    if (!removed) return fail(removed.error().text());
    if (!*removed) return fail("no account " + arg);
    std::cout << "removed " << arg << " and its devices\n";
    return 0;
  }
  if (cmd == "user" && sub == "list") {
    auto accounts = store.list_accounts();
    if (!accounts) return fail(accounts.error().text());
    for (auto& a : *accounts) std::cout << a.email << "\tcreated " << when(a.created_at) << "\n";
    return 0;
  }
  if (cmd == "device" && sub == "list") {
    auto devices = store.list_devices(arg.empty() ? std::nullopt : std::optional<std::string>(arg));
    if (!devices) return fail(devices.error().text());
    std::cout << "ID\tACCOUNT\tKIND\tNAME\tLAST SEEN\n";
    for (auto& d : *devices) {
      std::cout << d.id << "\t" << d.email << "\t" << device_kind_name(d.kind) << "\t"
                << (d.name.empty() ? "-" : d.name) << "\t" << when(d.last_seen) << "\n";
    }
    return 0;
  }
  if (cmd == "device" && sub == "revoke" && !arg.empty()) {
    std::int64_t id = 0;
    try {
      // stoll throws on text without a leading number or on one beyond the range of long long.
      id = std::stoll(arg);
    } catch (const std::exception&) {
      return fail("device revoke takes the ID that device list shows");
    }
    auto revoked = store.revoke_device(id);
    if (!revoked) return fail(revoked.error().text());
    if (!*revoked) return fail("no device " + arg);
    std::cout << "revoked device " << id << "; a running server ends its connection within 10 s\n";
    return 0;
  }
  if (cmd == "status") {
    auto version = store.schema_version();
    auto accounts = store.list_accounts();
    auto devices = store.list_devices(std::nullopt);
    if (!version || !accounts || !devices) return fail("cannot read " + db_path.string());
    std::cout << "database: " << db_path.string() << " (schema " << *version << ")\n"
              << "accounts: " << accounts->size() << "\n"
              << "devices:  " << devices->size() << "\n"
              << "server:   " << probe_health(cfg) << "\n";
    return 0;
  }
  // Unknown commands, and known ones missing their argument, fall through to here.
  return usage();
}

}  // namespace heron::server
