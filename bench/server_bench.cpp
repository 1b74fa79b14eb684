// heron-server under many clients at once, on loopback: memory per connection with `pairs`
// desktops and as many phones connected, operation round trips (phone -> server -> desktop ->
// acknowledgement -> server -> phone) at a paced rate, and sign-ins per second at the server's
// password hashing cost.
//
//   server_bench [--serve] [pairs=10000] [seconds=10] [ops/s ...=1000 10000]
//
// The server runs in its development mode (database in memory), which also keeps a record of every
// desktop and of each frame it sent for the test scripting; --serve measures `heron-server serve`
// instead, with its database in a fresh folder and the demo account added by `user add`.
//
// Pair N is a desktop and a phone of the demo account in a session of their own, sessionId=sN; one
// sign-in per device kind gives the token every connection of that kind opens with. The clients
// run asynchronously on this process's one thread; the desktops acknowledge every operation at
// once. Operations are sent open-loop: operation k is due at start + k/rate whatever came back, goes
// to pair k mod pairs, and its round trip is counted from when it was due.
//
// Each side holds a descriptor per connection: the limit is raised for this process and the server
// it starts, up to the hard limit unless the process may go beyond it, and when even that is short
// fewer pairs are measured, as many as fit, and a line says so.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/devserver.hpp"

namespace heron::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Ws = websocket::stream<beast::tcp_stream>;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kConnectWindow = 256;  // connection attempts in flight
constexpr std::size_t kSignInClients = 4;
constexpr std::size_t kSpareDescriptors = 16;
constexpr auto kSignInTime = 10s;
constexpr auto kStragglerWait = 5s;  // for acknowledgements after the last operation was sent

// ---- this machine and the server process ----

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// User plus system CPU seconds the process has used.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));  // after "pid (name) "
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct FileLimit {
  rlim_t limit;
  std::string what;
};

// Seconds the process's main thread (the server's network thread; our clients' thread) has spent
// ready to run but waiting for a CPU: what a shared machine costs a measurement.
double cpu_wait_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double running = 0, waiting = 0;
  in >> running >> waiting;
  return waiting / 1e9;
}

// Raises this process's descriptor limit to `need` (beyond the hard limit where allowed: root with
// CAP_SYS_RESOURCE); the server started afterwards inherits it.
FileLimit raise_file_limit(rlim_t need) {
  rlimit was{};
  ::getrlimit(RLIMIT_NOFILE, &was);
  std::string what = "descriptor limit was " + std::to_string(was.rlim_cur) + " (hard " + std::to_string(was.rlim_max) + ")";
  if (was.rlim_cur >= need) return {was.rlim_cur, what + ", enough"};
  rlimit want{need, std::max(need, was.rlim_max)};
  if (::setrlimit(RLIMIT_NOFILE, &want) == 0) return {need, what + "; raised to " + std::to_string(need) + " for this process and the server"};
  const int why = errno;
  want = {was.rlim_max, was.rlim_max};
  ::setrlimit(RLIMIT_NOFILE, &want);
  return {was.rlim_max, what + "; " + std::to_string(need) + " wanted, " + std::strerror(why) + " beyond the hard limit: raised to " +
                            std::to_string(was.rlim_max) + " for this process and the server"};
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

std::size_t ephemeral_ports() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  std::size_t low = 0, high = 0;
  in >> low >> high;
  return high >= low ? high - low + 1 : 0;
}

// ---- clients ----

// One WebSocket connection; frames queued by send() are written one at a time.
struct Client {
  explicit Client(asio::any_io_executor ex) : ws(std::move(ex)) {}
  Ws ws;
  std::deque<std::string> queue;
  bool writing = false;
};

asio::awaitable<void> write_queue(Client& c) {
  while (!c.queue.empty()) {
    auto [ec, n] = co_await c.ws.async_write(asio::buffer(c.queue.front()), kTuple);
    if (ec) c.queue.clear();
    else c.queue.pop_front();
  }
  c.writing = false;
}

void send(Client& c, std::string frame) {
  c.queue.push_back(std::move(frame));
  if (c.writing) return;
  c.writing = true;
  asio::co_spawn(c.ws.get_executor(), write_queue(c), asio::detached);
}

std::string_view text_of(const beast::flat_buffer& b) {
  return {static_cast<const char*>(b.cdata().data()), b.cdata().size()};
}

// The string value of `"key":"…"` in a frame the server wrote (no escapes in what we look for).
std::string_view member(std::string_view text, std::string_view key) {
  std::string pattern = "\"" + std::string(key) + "\":\"";
  auto at = text.find(pattern);
  if (at == std::string_view::npos) return {};
  at += pattern.size();
  return text.substr(at, text.find('"', at) - at);
}

struct Bench {
  Bench(asio::io_context& c, const test::DevServer& s)
      : ctx(c), server(s), at(asio::ip::make_address("127.0.0.1"), s.port()), host("127.0.0.1:" + std::to_string(s.port())) {}
  asio::io_context& ctx;
  const test::DevServer& server;
  tcp::endpoint at;
  std::string host;  // "127.0.0.1:PORT"
  std::vector<std::unique_ptr<Client>> desktops, phones;
  std::vector<Clock::time_point> due;  // by operation number
  std::vector<double> round_trip_us;   // by operation number; negative until acknowledged
  std::size_t acknowledged = 0, errors = 0, statuses = 0;
};

// The desktop: acknowledges every operation at once.
asio::awaitable<void> desktop_loop(Client& c) {
  beast::flat_buffer b;
  for (;;) {
    auto [ec, n] = co_await c.ws.async_read(b, kTuple);
    if (ec) co_return;
    auto text = text_of(b);
    if (member(text, "type") == "op") {
      send(c, R"({"type":"desktop.ack","opId":")" + std::string(member(text, "opId")) +
                  R"(","status":"injected","latencyMs":0})");
    }
    b.consume(b.size());
  }
}

// The phone: takes the acknowledgements of what it sent, and counts the rest.
asio::awaitable<void> phone_loop(Client& c, Bench& bench) {
  beast::flat_buffer b;
  for (;;) {
    auto [ec, n] = co_await c.ws.async_read(b, kTuple);
    if (ec) co_return;
    auto text = text_of(b);
    auto type = member(text, "type");
    if (type == "desktop.ack") {
      auto id = member(text, "opId");
      std::size_t k = std::strtoull(std::string(id).c_str(), nullptr, 10);
      if (k < bench.due.size() && bench.round_trip_us[k] < 0) {
        bench.round_trip_us[k] = std::chrono::duration<double, std::micro>(Clock::now() - bench.due[k]).count();
        ++bench.acknowledged;
      }
    } else if (type == "desktop.status") {
      ++bench.statuses;
    } else if (type == "error") {
      if (++bench.errors == 1) std::fprintf(stderr, "server_bench: first error frame: %.*s\n", int(text.size()), text.data());
    }
    b.consume(b.size());
  }
}

// Polls `done` every 10 ms; false when `limit` passed first.
asio::awaitable<bool> until(std::function<bool()> done, Clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) co_return false;
    timer.expires_after(10ms);
    co_await timer.async_wait(kTuple);
  }
  co_return true;
}

struct Opening {
  std::size_t next = 0, count = 0, failed = 0, workers_done = 0;
  std::string first_error;
};

// Opens connections `next`..`count` of one role, one after the other, beside kConnectWindow - 1
// others doing the same.
asio::awaitable<void> connector(Bench& bench, bool desktop, const std::string& token, Opening& o) {
  auto& list = desktop ? bench.desktops : bench.phones;
  while (o.next < o.count) {
    std::size_t n = o.next++;
    auto& c = *list[n];
    auto& tcp_layer = beast::get_lowest_layer(c.ws);
    std::string session = "s" + std::to_string(n);
    std::string target = "/ws?role=" + std::string(desktop ? "desktop" : "phone") + "&sessionId=" + session +
                         (desktop ? "&os=linux" : "") + "&token=" + token;
    tcp_layer.expires_after(30s);
    auto [ec] = co_await tcp_layer.async_connect(bench.at, kTuple);
    if (!ec) {
      tcp_layer.socket().set_option(tcp::no_delay(true));
      std::tie(ec) = co_await c.ws.async_handshake(bench.host, target, kTuple);
    }
    tcp_layer.expires_never();
    if (ec) {
      if (o.failed++ == 0) o.first_error = (desktop ? "desktop " : "phone ") + std::to_string(n) + ": " + ec.message();
      continue;
    }
    c.ws.text(true);
    if (desktop) {
      send(c, R"({"type":"desktop.subscribe","sessionId":")" + session + R"(","hostname":"bench","os":"linux"})");
      asio::co_spawn(bench.ctx, desktop_loop(c), asio::detached);
    } else {
      asio::co_spawn(bench.ctx, phone_loop(c, bench), asio::detached);
    }
  }
  ++o.workers_done;
}

// Connects `count` clients of one role; the seconds it took.
asio::awaitable<double> connect_all(Bench& bench, bool desktop, std::size_t count, const std::string& token) {
  auto& list = desktop ? bench.desktops : bench.phones;
  for (std::size_t i = 0; i < count; ++i) list.push_back(std::make_unique<Client>(bench.ctx.get_executor()));
  Opening o;
  o.count = count;
  auto start = Clock::now();
  for (std::size_t w = 0; w < kConnectWindow; ++w) asio::co_spawn(bench.ctx, connector(bench, desktop, token, o), asio::detached);
  co_await until([&] { return o.workers_done == kConnectWindow; }, 10min);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (o.failed > 0) {
    throw std::runtime_error(std::to_string(o.failed) + " of " + std::to_string(count) + (desktop ? " desktops" : " phones") +
                             " could not connect; first: " + o.first_error);
  }
  co_return seconds;
}

// ---- the measurements ----

double percentile(const std::vector<double>& sorted, double q) {
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
}

// Sends rate * seconds operations open-loop, then waits for their acknowledgements.
asio::awaitable<void> paced(Bench& bench, double rate, int seconds) {
  const std::size_t pairs = bench.phones.size(), count = static_cast<std::size_t>(rate * seconds);
  const std::size_t first = bench.due.size();
  bench.due.resize(first + count);
  bench.round_trip_us.resize(first + count, -1.0);
  const std::size_t acknowledged_before = bench.acknowledged, errors_before = bench.errors;
  const pid_t server = bench.server.pid(), self = ::getpid();
  const double cpu_before = cpu_seconds(server), own_cpu_before = cpu_seconds(self);
  const double wait_before = cpu_wait_seconds(server), own_wait_before = cpu_wait_seconds(self);
  asio::steady_timer timer(bench.ctx);
  const auto start = Clock::now() + 10ms;
  auto due = [&](std::size_t k) { return start + std::chrono::nanoseconds(static_cast<long long>(k * 1e9 / rate)); };
  std::size_t k = 0;
  while (k < count) {
    timer.expires_at(due(k));
    co_await timer.async_wait(kTuple);
    for (auto now = Clock::now(); k < count && due(k) <= now; ++k) {
      const std::size_t id = first + k;
      bench.due[id] = due(k);
      send(*bench.phones[id % pairs], R"({"type":"op","opId":")" + std::to_string(id) + R"(","op":{"kind":"newLine"}})");
    }
  }
  const double sending = std::chrono::duration<double>(Clock::now() - start).count();
  co_await until([&] { return bench.acknowledged - acknowledged_before == count; }, kStragglerWait);
  const double cpu = cpu_seconds(server) - cpu_before, own_cpu = cpu_seconds(self) - own_cpu_before;
  const double wait = cpu_wait_seconds(server) - wait_before, own_wait = cpu_wait_seconds(self) - own_wait_before;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> rtt;
  for (std::size_t id = first; id < first + count; ++id) {
    if (bench.round_trip_us[id] >= 0) rtt.push_back(bench.round_trip_us[id]);
  }
  std::sort(rtt.begin(), rtt.end());
  std::printf("%6.0f ops/s offered: %zu ops over %zu pairs, sent in %.2f s; round trip p50 %.0f us, p99 %.0f us, max %.0f us;"
              " %zu unacknowledged, %zu error frames; CPU per op %.0f us in the server (%.0f%% of a core), %.0f us in the clients;"
              " waiting for a CPU %.0f%% of the time in the server, %.0f%% in the clients\n",
              rate, count, std::min(pairs, count), sending, rtt.empty() ? 0 : percentile(rtt, 0.50),
              rtt.empty() ? 0 : percentile(rtt, 0.99), rtt.empty() ? 0 : rtt.back(), count - rtt.size(),
              bench.errors - errors_before, 1e6 * cpu / count, 100 * cpu / elapsed, 1e6 * own_cpu / count, 100 * wait / elapsed, 100 * own_wait / elapsed);
}

struct SignIns {
  std::size_t ok = 0, refused = 0, clients_done = 0;
  std::vector<double> seconds;  // each successful sign-in's time
};

// Signs in over one kept-alive connection until `end`.
asio::awaitable<void> sign_in_client(Bench& bench, Clock::time_point end, SignIns& s) {
  beast::tcp_stream stream(bench.ctx);
  auto [ec] = co_await stream.async_connect(bench.at, kTuple);
  http::request<http::string_body> req{http::verb::post, "/login", 11};
  req.set(http::field::host, bench.host);
  req.set(http::field::content_type, "application/json");
  req.body() = R"({"email":"demo@heron.example","password":"heron-demo","deviceType":"phone"})";
  req.prepare_payload();
  beast::flat_buffer buffer;
  while (!ec && Clock::now() < end) {
    auto t0 = Clock::now();
    std::tie(ec, std::ignore) = co_await http::async_write(stream, req, kTuple);
    http::response<http::string_body> res;
    if (!ec) std::tie(ec, std::ignore) = co_await http::async_read(stream, buffer, res, kTuple);
    if (!ec && res.result() == http::status::ok) {
      ++s.ok;
      s.seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    } else {
      ++s.refused;
      if (!ec) std::fprintf(stderr, "server_bench: sign-in answered %u: %s\n", res.result_int(), res.body().c_str());
    }
  }
  if (ec) std::fprintf(stderr, "server_bench: sign-in client: %s\n", ec.message().c_str());
  ++s.clients_done;
}

asio::awaitable<void> sign_ins(Bench& bench) {
  SignIns s;
  const double cpu_before = cpu_seconds(bench.server.pid());
  const auto start = Clock::now();
  for (std::size_t i = 0; i < kSignInClients; ++i) {
    asio::co_spawn(bench.ctx, sign_in_client(bench, start + kSignInTime, s), asio::detached);
  }
  co_await until([&] { return s.clients_done == kSignInClients; }, 2 * kSignInTime + 60s);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_seconds(bench.server.pid()) - cpu_before;
  std::sort(s.seconds.begin(), s.seconds.end());
  std::printf("sign-ins: %zu in %.1f s from %zu clients = %.1f/s; each took p50 %.0f ms, p99 %.0f ms; %zu refused;"
              " server CPU %.0f ms per sign-in (%.0f%% of a core)\n",
              s.ok, elapsed, kSignInClients, static_cast<double>(s.ok) / elapsed,
              s.seconds.empty() ? 0 : 1e3 * percentile(s.seconds, 0.5), s.seconds.empty() ? 0 : 1e3 * percentile(s.seconds, 0.99),
              s.refused, s.ok ? 1e3 * cpu / static_cast<double>(s.ok) : 0, 100 * cpu / elapsed);
}

std::string access_token(const test::DevServer& server, const char* kind) {
  auto r = server.post("/login", {{"email", "demo@heron.example"}, {"password", "heron-demo"}, {"deviceType", kind}});
  if (r.status != 200) throw std::runtime_error(std::string("sign-in as ") + kind + " refused: " + r.body);
  return std::string(r.json().at("accessToken").as_string());
}

asio::awaitable<void> run(Bench& bench, std::size_t pairs, int seconds, std::vector<double> rates) {
  const pid_t pid = bench.server.pid();
  const std::string desktop_token = access_token(bench.server, "desktop");
  const std::string phone_token = access_token(bench.server, "phone");

  const long before = rss_kib(pid), own_before = rss_kib(::getpid());
  const double desktop_time = co_await connect_all(bench, true, pairs, desktop_token);
  co_await until([] { return false; }, 500ms);  // a moment for the server to read the subscriptions
  const long with_desktops = rss_kib(pid);
  const double phone_time = co_await connect_all(bench, false, pairs, phone_token);
  if (!co_await until([&] { return bench.statuses >= pairs; }, 60s)) {
    throw std::runtime_error(std::to_string(bench.statuses) + " of " + std::to_string(pairs) + " phones heard from their desktop");
  }
  co_await until([] { return false; }, 500ms);
  const long with_phones = rss_kib(pid), own_with_phones = rss_kib(::getpid());
  auto health = bench.server.get("/healthz").json();
  std::printf("connected %zu desktops in %.1f s (%.0f/s) and %zu phones in %.1f s (%.0f/s); /healthz counts %lld desktops, "
              "%lld phones\n",
              pairs, desktop_time, pairs / desktop_time, pairs, phone_time, pairs / phone_time,
              static_cast<long long>(health.at("desktops").to_number<double>()),
              static_cast<long long>(health.at("phones").to_number<double>()));
  std::printf("server RSS: %ld KiB idle, %ld KiB with the desktops, %ld KiB with the phones too: %.0f bytes per desktop, "
              "%.0f per phone, %.0f per connection (the clients here: %.0f per connection)\n",
              before, with_desktops, with_phones, 1024.0 * (with_desktops - before) / pairs,
              1024.0 * (with_phones - with_desktops) / pairs, 1024.0 * (with_phones - before) / (2 * pairs),
              1024.0 * (own_with_phones - own_before) / (2 * pairs));

  for (double rate : rates) co_await paced(bench, rate, seconds);
  std::printf("server RSS after the operations: %ld KiB\n", rss_kib(pid));
  co_await sign_ins(bench);
}

// `serve` needs the account made beforehand: `user add` reads the password from standard input.
void add_demo_account(const std::string& state_dir) {
  std::string command = std::string(HERON_SERVER_PATH) + " user add demo@heron.example --state-dir " + state_dir;
  FILE* in = ::popen(command.c_str(), "w");
  if (!in) throw std::runtime_error("cannot run " + command);
  std::fputs("heron-demo\n", in);
  if (::pclose(in) != 0) throw std::runtime_error(command + " failed");
}

int main_(bool production, std::size_t pairs, int seconds, std::vector<double> rates) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the figures in order with the server's log on stderr
  const std::size_t connections = 2 * pairs;
  std::printf("server_bench: %zu desktops + %zu phones, each pair its own session; clients on one thread\n", pairs, pairs);
  const auto files = raise_file_limit(connections + 1024);
  std::printf("%s\n", files.what.c_str());
  const std::size_t ports = ephemeral_ports();
  std::printf("%zu client connections from 127.0.0.1 to one server port use as many local ports, of %zu in "
              "ip_local_port_range\n",
              connections, ports);
  if (connections + 100 > ports) throw std::runtime_error("not enough local ports");

  test::ServerLaunch launch{.args = {"--connections-per-address", "100000"}};
  std::filesystem::path state_dir;
  if (production) {
    char folder[] = "/tmp/server_bench.XXXXXX";
    if (!::mkdtemp(folder)) throw std::runtime_error("mkdtemp failed");
    state_dir = folder;
    add_demo_account(state_dir);
    launch.command = "serve";
    launch.args.insert(launch.args.end(), {"--state-dir", state_dir.string()});
  }
  std::printf("heron-server %s\n", production ? "serve, database in a fresh folder" : "dev, database in memory");
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      std::error_code ignored;
      if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
  } cleanup{state_dir};
  test::DevServer server(launch);
  // A connection is a descriptor on either side, on top of what each process holds already and a
  // few for the sign-in clients and the HTTP requests beside them.
  const std::size_t held = std::max(open_descriptors(server.pid()), open_descriptors(::getpid())) + kSpareDescriptors;
  if (2 * pairs + held > files.limit) {
    const std::size_t fit = (files.limit - held) / 2;
    std::printf("%zu pairs need %zu descriptors in the server (%zu held already or spare): over the limit %zu, so %zu pairs\n",
                pairs, 2 * pairs + held, held, static_cast<std::size_t>(files.limit), fit);
    pairs = fit;
  }
  asio::io_context ctx(1);
  Bench bench(ctx, server);
  std::exception_ptr failure;
  asio::co_spawn(ctx, run(bench, pairs, seconds, std::move(rates)), [&](std::exception_ptr e) {
    failure = e;
    // Ends every connection, so that every coroutine returns and the context runs out of work.
    for (auto* list : {&bench.desktops, &bench.phones}) {
      for (auto& c : *list) beast::get_lowest_layer(c->ws).close();
    }
  });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  return 0;
}

}  // namespace
}  // namespace heron::bench

int main(int argc, char** argv) {
  const bool production = argc > 1 && std::string_view(argv[1]) == "--serve";
  if (production) --argc, ++argv;
  const std::size_t pairs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  std::vector<double> rates;
  for (int i = 3; i < argc; ++i) rates.push_back(std::atof(argv[i]));
  if (rates.empty()) rates = {1'000, 10'000};
  try {
    return heron::bench::main_(production, pairs, seconds, std::move(rates));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "server_bench: %s\n", e.what());
    return 1;
  }
}
