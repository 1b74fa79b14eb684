// heron-server: the account service, the relay and the phone page on one port (`serve`), the same
// with test scripting on loopback (`dev`), and the administration commands.
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#if defined(HERON_HAVE_SYSTEMD)
#include <systemd/sd-daemon.h>
#endif

#include "admin.hpp"
#include "crypto.hpp"
#include "listener.hpp"
#include "log.hpp"
#include "storage/postgres_store.hpp"

namespace {

using namespace heron::server;

// Printed by --help and appended to the messages for a missing or unknown command or argument.
constexpr std::string_view kUsage =
    "usage: heron-server serve [--config FILE] [SETTINGS]\n"
    "       heron-server dev [SETTINGS]            (loopback only; needs HERON_DEV_SECRET)\n"
    "       heron-server user add EMAIL | user passwd EMAIL | user remove EMAIL | user list\n"
    "       heron-server device list [EMAIL] | device revoke ID\n"
    "       heron-server status\n"
    "       heron-server --help | --version\n";
// Used by serve and by the administration commands when no state_dir is given; dev leaves it
// empty, which keeps its database in memory.
constexpr std::string_view kDefaultStateDir = "/var/lib/heron-server";
// HERON_DEV_SECRET must have at least this many characters, or dev refuses to start.
constexpr std::size_t kShortestDevSecret = 16;
// The maintenance loop wakes this often; pruning runs on the first wake and then on a wake only
// once kPruneEvery has passed.
constexpr auto kMaintenanceEvery = std::chrono::seconds(10);
constexpr auto kPruneEvery = std::chrono::minutes(10);
// After SIGINT or SIGTERM, clients get this long to answer the close frame before the io_context
// stops.
constexpr auto kShutdownGrace = std::chrono::seconds(2);

// Any startup or configuration error ends the process with status 2. std::exit runs no destructors
// of locals, so nothing opened so far is closed by it.
[[noreturn]] void fail(std::string_view why) {
  std::cerr << "heron-server: " << why << "\n";
  std::exit(2);
}

// Tells systemd about readiness and shutdown when built with its library; otherwise does nothing.
void notify(const char* state) {
#if defined(HERON_HAVE_SYSTEMD)
  sd_notify(0, state);
#else
  (void)state;
#endif
}

// A file that cannot be opened ends the process rather than yielding an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  if (!in) fail("cannot read " + p.string());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Development mode: the accounts of accounts_file ({"accounts":[{"email","password"}]}).
std::vector<std::pair<std::string, std::string>> read_accounts(const std::filesystem::path& file) {
  boost::system::error_code ec;
  auto v = json::parse(read_file(file), ec);
  // A parse error, a value that is not an object or a missing "accounts" key all leave list null
  // and reach the same failure below.
  auto* list = !ec && v.is_object() ? v.as_object().if_contains("accounts") : nullptr;
  if (!list || !list->is_array()) fail(file.string() + ": expected {\"accounts\":[{\"email\":…,\"password\":…}]}");
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& a : list->as_array()) {
    auto* o = a.if_object();
    auto* email = o ? o->if_contains("email") : nullptr;
    auto* password = o ? o->if_contains("password") : nullptr;
    // One malformed entry rejects the whole file, so no account from it is created.
    if (!email || !email->is_string() || !password || !password->is_string()) fail(file.string() + ": bad account entry");
    out.emplace_back(email->as_string(), password->as_string());
  }
  return out;
}

// Creates the account only when none exists for the email; an existing account keeps its password
// even if the file or settings give another.
void ensure_account(Store& store, const std::string& email, const std::string& password) {
  auto existing = store.find_account(email);
  if (!existing) fail(existing.error().text());
  if (*existing) return;
  auto hash = hash_password(password);
  if (!hash) fail("cannot hash a password");
  // A failed insert is not fatal if a second lookup now finds the account.
  if (auto r = store.add_account(email, *hash, unix_now()); !r) {
    // Another instance sharing the database may have made it a moment ago.
    auto again = store.find_account(email);
    if (!again || !*again) fail(r.error().text());
  }
}

// A storage URL selects PostgreSQL. Otherwise SQLite is used, in memory only for dev without a
// state_dir, so that run's accounts vanish at exit.
std::unique_ptr<Store> open_store(const ServerConfig& cfg, bool development) {
  if (!cfg.storage.empty()) {
    auto store = open_postgres_store({.url = cfg.storage, .pool = cfg.storage_pool});
    if (!store) fail(store.error().text());
    return std::move(*store);
  }
  std::filesystem::path db = ":memory:";
  if (!development || !cfg.state_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(cfg.state_dir, ec);
    if (ec) fail("cannot create " + cfg.state_dir.string() + ": " + ec.message());
    ::chmod(cfg.state_dir.c_str(), 0700);
    db = cfg.state_dir / "heron.db";
  }
  // The database holds password hashes and token digests: owner-only, whatever the umask.
  ::umask(077);
  auto store = open_sqlite_store(db);
  if (!store) fail(store.error().text());
  return std::move(*store);
}

// Every kMaintenanceEvery it disconnects devices that are no longer in the database, lets the
// throttle drop entries it no longer needs and, every kPruneEvery, prunes storage. A timer error,
// such as cancellation, ends the loop.
asio::awaitable<void> maintenance(Service& svc) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The epoch start makes the first wake prune, since now minus it is far above ten minutes.
  auto last_prune = std::chrono::steady_clock::time_point{};
  for (;;) {
    timer.expires_after(kMaintenanceEvery);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Devices revoked by the administration commands (another process) lose their connections.
    auto connected = svc.hub.connected_devices();
    if (!connected.empty()) {
      // If the lookup fails, nobody is disconnected on this wake; the check runs again on the next
      // one.
      if (auto existing = svc.accounts.store().existing_devices(connected)) {
        std::set<std::int64_t> gone;
        // set_difference expects both ranges in ascending order. The result is the connected IDs
        // that are missing from existing: for connected {3,5,9} and existing {3,9}, gone is {5}.
        std::set_difference(connected.begin(), connected.end(), existing->begin(), existing->end(),
                            std::inserter(gone, gone.end()));
        if (!gone.empty()) svc.hub.disconnect(gone);
      }
    }
    auto now = std::chrono::steady_clock::now();
    svc.throttle.forget_quiet(now);
    if (now - last_prune >= kPruneEvery) {
      last_prune = now;
      if (auto r = svc.accounts.store().prune(unix_now()); !r) log_warn("storage.prune_failed", r.error().text());
    }
  }
}

// The order matters. Settings are parsed, then checks that can fail run before anything is opened,
// then the store, then the Service and listener, and only then READY and the event loop.
int serve(const std::vector<std::string>& args, bool development) {
  auto parsed = parse_config(args, development);
  if (!parsed) fail(parsed.error());
  // Only a leading --help is honoured; any other leftover argument, or one after a first unknown
  // one, fails.
  for (auto& a : parsed->rest) {
    if (a == "--help") {
      std::cout << kUsage << "\nsettings (config file keys; flags override them):\n" << config_reference();
      return 0;
    }
    fail("unknown argument " + a + "\n" + std::string(kUsage));
  }
  auto cfg = parsed->config;
  if (!development && cfg.state_dir.empty()) cfg.state_dir = kDefaultStateDir;
  // libsodium must be initialised before any password is hashed or verified, including the demo
  // accounts created below.
  if (!init_crypto()) fail("libsodium cannot start");

  boost::system::error_code ec;
  auto address = asio::ip::make_address(cfg.listen, ec);
  if (ec) fail("listen: not an IP address: " + cfg.listen);
  std::optional<DevScript> dev;
  if (development) {
    // The scripting types on every desktop connected: never beyond this machine, and only for
    // whoever started the server.
    if (!address.is_loopback()) fail("dev listens on loopback only (127.0.0.1 or ::1); use serve for a network");
    const char* secret = std::getenv("HERON_DEV_SECRET");
    // A missing secret and one shorter than 16 characters fail alike.
    if (!secret || std::strlen(secret) < kShortestDevSecret) {
      fail("dev needs HERON_DEV_SECRET in its environment, at least 16 characters; /dev/ requests carry it in "
           "X-Heron-Dev-Secret");
    }
    dev.emplace();
    dev->secret = secret;
  }
  // One of the two TLS paths without the other is refused.
  if (cfg.tls_cert.empty() != cfg.tls_key.empty()) fail("tls_cert and tls_key go together");
  // Plain HTTP is accepted only on loopback (dev is loopback already); a network address without
  // TLS refuses to start.
  if (!development && cfg.tls_cert.empty() && !address.is_loopback()) {
    fail("listen " + cfg.listen + " is reachable from the network: that needs tls_cert and tls_key (or listen on "
         "loopback behind a reverse proxy that terminates TLS)");
  }

  auto store = open_store(cfg, development);
  if (development) {
    ensure_account(*store, cfg.demo_account, cfg.demo_password);
    if (!cfg.accounts_file.empty()) {
      for (auto& [email, password] : read_accounts(cfg.accounts_file)) ensure_account(*store, email, password);
    }
  }

  // A single-threaded io_context for the network, plus two threads that the routes use for
  // password verification.
  asio::io_context ctx(1);
  asio::thread_pool hashing(2);
  Service svc(cfg, *store, hashing, std::move(dev));
  if (!cfg.tls_cert.empty()) {
    auto tls = load_tls(cfg);
    if (!tls) fail("TLS: " + tls.error());
    svc.tls = *tls;
  }
  if (!cfg.ca_cert.empty()) svc.ca_pem = read_file(cfg.ca_cert);
  if (!cfg.redis.empty()) {
    svc.cluster = std::make_unique<Cluster>(ctx.get_executor(), svc.hub, cfg.redis, cfg.verbose);
    svc.cluster->start();
    // A moment for Redis before taking clients, so that the first ones are not turned away with 503;
    // a Redis that is down leaves the instance starting anyway (refusing WebSockets until it is up).
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         !svc.cluster->ready() && std::chrono::steady_clock::now() < until;) {
      ctx.run_one_for(std::chrono::milliseconds(50));
    }
  }

  asio::ip::tcp::acceptor acceptor(ctx);
  asio::ip::tcp::endpoint endpoint(address, cfg.port);
  // Each step runs only if the previous one succeeded, so ec holds the first failure.
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail("cannot listen on " + cfg.listen + ":" + std::to_string(cfg.port) + ": " + ec.message());
  // The bound port is read back rather than taken from cfg.port, which matters when the kernel
  // picked the port.
  auto bound = acceptor.local_endpoint();
  svc.learn_addresses(bound.port());

  // IPv6 addresses are bracketed for the URL, e.g. "[::1]".
  auto host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
  std::printf("heron-server listening on %s://%s:%u\n", svc.tls ? "https" : "http", host.c_str(),
              static_cast<unsigned>(bound.port()));
  // stdout may be fully buffered when piped, so the listening line is flushed at once.
  std::fflush(stdout);
  log_info("server.started",
           std::string(development ? "development mode (test scripting under /dev/)" : "serving") + ", database " +
               (!cfg.storage.empty()     ? redact_url(cfg.storage)
                : cfg.state_dir.empty() ? std::string("in memory")
                                        : (cfg.state_dir / "heron.db").string()));
  // Sent only once the socket listens, so systemd counts the service as started when clients can
  // connect.
  notify("READY=1");

  asio::signal_set stop_signals(ctx, SIGINT, SIGTERM);
  asio::steady_timer grace(ctx);
  stop_signals.async_wait([&](boost::system::error_code e, int) {
    if (e) return;
    // A close frame to every client, then a moment for them to answer, then out.
    notify("STOPPING=1");
    log_info("server.stopping");
    svc.stopping = true;
    if (svc.cluster) svc.cluster->stop();
    boost::system::error_code ignored;
    acceptor.close(ignored);
    svc.hub.close_all();
    grace.expires_after(kShutdownGrace);
    // The io_context stops when the grace timer fires, whether or not the clients have answered.
    grace.async_wait([&](boost::system::error_code) { ctx.stop(); });
  });
  asio::signal_set reload(ctx, SIGHUP);
  // std::function lets the handler name itself to re-arm the wait after each SIGHUP. A failed
  // reload leaves svc.tls unchanged.
  std::function<void(boost::system::error_code, int)> on_hup = [&](boost::system::error_code e, int) {
    if (e) return;
    if (!cfg.tls_cert.empty()) {
      if (auto tls = load_tls(cfg)) {
        svc.tls = *tls;
        log_info("tls.reloaded", cfg.tls_cert.string());
      } else {
        log_warn("tls.reload_failed", tls.error() + "; the old certificate stays in use");
      }
    }
    reload.async_wait(on_hup);
  };
  reload.async_wait(on_hup);

  asio::co_spawn(ctx, accept_loop(acceptor, svc), asio::detached);
  asio::co_spawn(ctx, maintenance(svc), asio::detached);
  // Runs until ctx.stop() from the shutdown handler.
  ctx.run();
  // Waits for password checks still running on the hashing pool before the store goes away.
  hashing.join();
  // Connections' coroutines still hold channels of the stopped io_context; the database is what
  // must be closed cleanly (its WAL checkpointed), then the process ends without unwinding them.
  store.reset();
  log_info("server.stopped");
  // _Exit flushes no streams, so every buffered output is flushed here first.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

// The first word picks the command and the remaining words go to it; a missing or unknown command
// exits with status 2.
int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.empty()) fail("a command is needed\n" + std::string(kUsage));
  const auto command = words[0];
  words.erase(words.begin());
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kUsage << "\nsettings (config file keys; flags override them):\n" << config_reference();
    return 0;
  }
  if (command == "--version") {
    std::cout << "heron-server " << HERON_VERSION << "\n";
    return 0;
  }
  if (command == "serve" || command == "dev") return serve(words, command == "dev");
  if (command == "user" || command == "device" || command == "status") {
    auto parsed = parse_config(words, false);
    if (!parsed) fail(parsed.error());
    // Administration commands default to the same state directory as serve, so they open the same
    // SQLite database.
    if (parsed->config.state_dir.empty()) parsed->config.state_dir = kDefaultStateDir;
    // The command word is put back in front of the words left over from the settings parsing, for
    // run_admin to dispatch on.
    std::vector<std::string> admin_words{command};
    admin_words.insert(admin_words.end(), parsed->rest.begin(), parsed->rest.end());
    return run_admin(admin_words, parsed->config);
  }
  fail("unknown command " + command + "\n" + std::string(kUsage));
}
