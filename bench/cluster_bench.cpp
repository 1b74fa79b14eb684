// heron-server as 1, 2 and 3 instances on this machine behind HAProxy (round robin, health-checked
// on /healthz), sharing one PostgreSQL and one Redis: operation round trips (phone -> instance ->
// desktop -> acknowledgement -> phone) between a phone and a desktop on the same instance and on
// different ones, operations per second per instance at saturation, and, with two or more, the time
// until the desktops of an instance killed with SIGKILL are reachable again.
//
//   cluster_bench [pairs=300] [seconds=10] [ops/s=1000]
//
// Pair N is a desktop and a phone of the demo account in session sN, both connected through HAProxy,
// which says in a response header which instance took the connection. The paced run sends `ops/s`
// operations a second open-loop for `seconds`; the saturation run keeps 4 operations in flight per
// pair for 5 s. For the failover, the first instance is killed; every client it held reconnects
// through HAProxy as the receiver does (500 ms, doubling), and each phone whose desktop was there
// sends an operation every 250 ms until one is acknowledged: that time, from the kill, is reported.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "support/backing_services.hpp"
#include "support/devserver.hpp"

// Passed to posix_spawnp, so HAProxy inherits this process's environment.
extern char** environ;

namespace heron::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Ws = websocket::stream<beast::tcp_stream>;
using namespace std::chrono_literals;
// Makes each awaited operation return its error code in a tuple instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kInFlightPerPair = 4;
constexpr auto kSaturationTime = 5s;
// The reconnect back-off: the first wait is 500 ms, then it doubles up to 30 s, so attempts start
// 0.5 s, 1.5 s and 3.5 s after a drop.
constexpr auto kFirstBackoff = 500ms;
constexpr auto kLongestBackoff = 30s;
constexpr auto kProbeEvery = 250ms;
constexpr auto kFailoverLimit = 30s;

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Skips past the last ')' so that a command name containing spaces or parentheses cannot shift
  // the fields. It then skips fields 3 to 13 and reads utime and stime, both in clock ticks.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // atol skips the padding after "VmRSS:" and stops at " kB", giving KiB. The function returns 0
    // when the line or the file is missing.
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Index floor(q·n), clamped to the last element. With 100 values, q=0.5 takes index 50 and
  // q=0.99 takes index 99, the largest.
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// HAProxy in front of the instances, in the foreground as a child of ours (killed with us).
class Haproxy {
 public:
  Haproxy(unsigned short port, const std::vector<unsigned short>& instances) {
    char dir[] = "/tmp/cluster_bench.XXXXXX";
    if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
    dir_ = dir;
    const std::string host = "127.0.0.1:" + std::to_string(port);
    std::ofstream cfg(dir_ / "haproxy.cfg");
    // HAProxy names the servers s0, s1 and so on in port order and puts that name in
    // X-Heron-Instance, so "s0" is always servers[0]. Health checks run every 500 ms; two failures
    // take a server out and one success brings it back.
    cfg << "global\n  maxconn 9000\n"
        << "defaults\n  mode http\n  timeout connect 1s\n  timeout client 1h\n  timeout server 1h\n  timeout tunnel 1h\n"
        << "  retries 3\n  option redispatch 1\n"
        << "frontend heron\n  bind " << host << "\n  default_backend instances\n"
        << "backend instances\n  balance roundrobin\n"
        << "  option httpchk\n  http-check send meth GET uri /healthz ver HTTP/1.1 hdr Host " << host << "\n"
        << "  http-response set-header X-Heron-Instance %[srv_name]\n";
    for (std::size_t i = 0; i < instances.size(); ++i) {
      cfg << "  server s" << i << " 127.0.0.1:" << instances[i] << " check inter 500ms fall 2 rise 1\n";
    }
    cfg.close();
    // setpriv --pdeathsig=KILL has HAProxy killed if this process dies; -db keeps it in the
    // foreground.
    std::vector<std::string> args{"setpriv", "--pdeathsig=KILL", "haproxy", "-db", "-f", (dir_ / "haproxy.cfg").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir_ / "haproxy.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Standard error shares the log file opened as standard output.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (posix_spawnp(&pid_, "setpriv", &actions, nullptr, argv.data(), environ) != 0) throw std::runtime_error("cannot start haproxy");
    posix_spawn_file_actions_destroy(&actions);
  }
  // Kills and reaps HAProxy, then removes its directory, ignoring removal errors.
  ~Haproxy() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

struct Client {
  std::unique_ptr<Ws> ws;
  std::deque<std::string> queue;
  bool writing = false, up = false;
  bool desktop = false;
  std::size_t pair = 0;
  std::string instance;  // which instance HAProxy gave the connection to
  // Bumped by each (re)connect. A writer started for an earlier connection sees the change and
  // stops instead of writing to the new stream.
  int generation = 0;
};

struct Bench {
  Bench(asio::io_context& c, tcp::endpoint a, std::string h) : ctx(c), at(a), host(std::move(h)) {}
  asio::io_context& ctx;
  tcp::endpoint at;
  std::string host;
  std::string desktop_token, phone_token;
  std::vector<std::unique_ptr<Client>> desktops, phones;
  // sent[k] is when operation k was due or sent; rtt_us[k] stays -1 until its first
  // acknowledgement, so a repeated ack is not counted twice.
  std::vector<Clock::time_point> sent;  // by op number
  std::vector<double> rtt_us;           // by op number, negative until acknowledged
  std::size_t acknowledged = 0, statuses = 0, errors = 0;
  bool saturating = false, reconnecting = false;
  // Failover: when the kill happened, and per pair the first probe acknowledged after it.
  Clock::time_point killed;
  std::vector<double> back_after_ms;
  std::string gone_instance;
};

asio::awaitable<void> write_queue(Client& c) {
  const int generation = c.generation;
  // Drains the queue one frame at a time; the websocket stream allows only one write in flight. On
  // a write error the whole queue is dropped.
  while (!c.queue.empty() && c.generation == generation) {
    auto [ec, n] = co_await c.ws->async_write(asio::buffer(c.queue.front()), kTuple);
    if (c.generation != generation) break;
    if (ec) c.queue.clear();
    else c.queue.pop_front();
  }
  c.writing = false;
}

void send(Client& c, std::string frame) {
  // Frames for a connection that is down are discarded, not kept for after the reconnect.
  if (!c.up) return;
  c.queue.push_back(std::move(frame));
  if (c.writing) return;
  c.writing = true;
  // Starts a writer only when none is running; later frames join the queue the running writer
  // drains.
  asio::co_spawn(c.ws->get_executor(), write_queue(c), asio::detached);
}

// Finds the first "key":" and returns the text up to the next quote, without JSON parsing or
// escape handling; an absent key gives an empty view.
std::string_view member(std::string_view text, std::string_view key) {
  std::string pattern = "\"" + std::string(key) + "\":\"";
  auto at = text.find(pattern);
  if (at == std::string_view::npos) return {};
  at += pattern.size();
  return text.substr(at, text.find('"', at) - at);
}

std::string op_frame(const std::string& id) { return R"({"type":"op","opId":")" + id + R"(","op":{"kind":"newLine"}})"; }

asio::awaitable<void> connect(Bench& b, Client& c);

// One client's frames until its connection ends; then, in the failover, it connects again.
asio::awaitable<void> read_loop(Bench& b, Client& c) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await c.ws->async_read(buffer, kTuple);
    if (ec) break;
    std::string_view text{static_cast<const char*>(buffer.cdata().data()), buffer.cdata().size()};
    auto type = member(text, "type");
    if (c.desktop && type == "op") {
      // The desktop acknowledges each operation at once as injected, so a round trip measures only
      // the relay path.
      send(c, R"({"type":"desktop.ack","opId":")" + std::string(member(text, "opId")) + R"(","status":"injected","latencyMs":0})");
    } else if (type == "desktop.ack") {
      auto id = std::string(member(text, "opId"));
      // Probe ids record, per pair, only the first acknowledgement after the kill.
      if (id.starts_with("probe-")) {
        if (b.back_after_ms[c.pair] < 0) {
          b.back_after_ms[c.pair] = std::chrono::duration<double, std::milli>(Clock::now() - b.killed).count();
        }
      } else {
        std::size_t k = std::strtoull(id.c_str(), nullptr, 10);
        if (k < b.rtt_us.size() && b.rtt_us[k] < 0) {
          b.rtt_us[k] = std::chrono::duration<double, std::micro>(Clock::now() - b.sent[k]).count();
          ++b.acknowledged;
          // Closed loop: each acknowledgement during saturation sends a new operation from the
          // same phone, keeping kInFlightPerPair per pair outstanding.
          if (b.saturating) {
            b.sent.push_back(Clock::now());
            b.rtt_us.push_back(-1);
            send(c, op_frame(std::to_string(b.sent.size() - 1)));
          }
        }
      }
    } else if (type == "desktop.status") {
      ++b.statuses;
    } else if (type == "error") {
      ++b.errors;
    }
    // Clears the buffer so the next frame is read into an empty one.
    buffer.consume(buffer.size());
  }
  c.up = false;
  // The reconnect runs inside this coroutine, which ends once connect has spawned a fresh read
  // loop for the new stream.
  if (b.reconnecting) co_await connect(b, c);
}

// Connects (again), with the receiver's back-off between failed attempts while reconnecting.
asio::awaitable<void> connect(Bench& b, Client& c) {
  auto pause = kFirstBackoff;
  asio::steady_timer timer(b.ctx);
  for (;;) {
    // While reconnecting, every attempt waits first, including the first one, as the receiver
    // does.
    if (b.reconnecting) {
      timer.expires_after(pause);
      co_await timer.async_wait(kTuple);
      pause = std::min(pause * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kLongestBackoff));
    }
    // Resets the per-connection state before a new stream replaces the old one.
    ++c.generation;
    c.queue.clear();
    c.writing = false;
    c.ws = std::make_unique<Ws>(b.ctx.get_executor());
    auto& layer = beast::get_lowest_layer(*c.ws);
    // One 10 s deadline covers both the TCP connect and the websocket handshake.
    layer.expires_after(10s);
    auto [ec] = co_await layer.async_connect(b.at, kTuple);
    const std::string session = "s" + std::to_string(c.pair);
    const std::string target = std::string("/ws?role=") + (c.desktop ? "desktop&os=linux" : "phone") + "&sessionId=" + session +
                               "&token=" + (c.desktop ? b.desktop_token : b.phone_token);
    websocket::response_type res;
    if (!ec) {
      layer.socket().set_option(tcp::no_delay(true));
      std::tie(ec) = co_await c.ws->async_handshake(res, b.host, target, kTuple);
    }
    layer.expires_never();
    if (ec) {
      // Outside the failover, a failed connect ends the whole run.
      if (!b.reconnecting) throw std::runtime_error("connect: " + ec.message());
      continue;
    }
    // Records which instance HAProxy chose, which decides whether a pair counts as within one
    // instance or across two.
    c.instance = std::string(res["X-Heron-Instance"]);
    c.ws->text(true);
    c.up = true;
    if (c.desktop) send(c, R"({"type":"desktop.subscribe","sessionId":")" + session + R"(","hostname":"bench","os":"linux"})");
    asio::co_spawn(b.ctx, read_loop(b, c), asio::detached);
    co_return;
  }
}

asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

struct Instances {
  std::vector<std::unique_ptr<test::DevServer>> servers;
  pid_t redis = -1;
  double cpu() const {
    double sum = 0;
    for (auto& s : servers) sum += cpu_seconds(s->pid());
    return sum;
  }
  long rss() const {
    long sum = 0;
    for (auto& s : servers) sum += rss_kib(s->pid());
    return sum;
  }
};

asio::awaitable<void> measure(Bench& b, Instances& inst, std::size_t pairs, int seconds, double rate) {
  const std::size_t n = inst.servers.size();
  for (std::size_t i = 0; i < pairs; ++i) {
    b.desktops.push_back(std::make_unique<Client>());
    b.desktops.back()->desktop = true;
    b.desktops.back()->pair = i;
    b.phones.push_back(std::make_unique<Client>());
    b.phones.back()->pair = i;
  }
  const long rss_before = inst.rss();
  // Desktops connect one at a time, before any phone, so each desktop is subscribed before its
  // phone appears.
  for (auto& d : b.desktops) co_await connect(b, *d);
  co_await sleep_for(500ms);
  // Phones in a shuffled order: round robin would otherwise put each beside its desktop, or never.
  std::vector<std::size_t> order(pairs);
  for (std::size_t i = 0; i < pairs; ++i) order[i] = i;
  // Fixed seed 20: the same shuffle on every run.
  std::shuffle(order.begin(), order.end(), std::mt19937(20));
  for (auto i : order) co_await connect(b, *b.phones[i]);
  // Waits up to 30 s for as many desktop.status frames as there are pairs, then 500 ms more before
  // reading memory.
  for (auto until = Clock::now() + 30s; b.statuses < pairs && Clock::now() < until;) co_await sleep_for(10ms);
  co_await sleep_for(500ms);
  // RSS growth spread over 2·pairs connections. For example, 60000 KiB over 300 pairs gives
  // 60000·1024/600 = 102400 bytes each.
  const double bytes_per_connection = 1024.0 * static_cast<double>(inst.rss() - rss_before) / static_cast<double>(2 * pairs);
  std::size_t across_pairs = 0;
  for (std::size_t i = 0; i < pairs; ++i) across_pairs += b.desktops[i]->instance != b.phones[i]->instance;

  // Paced, open-loop.
  const std::size_t count = static_cast<std::size_t>(rate * seconds);
  b.sent.assign(count, {});
  b.rtt_us.assign(count, -1);
  const double cpu_before = inst.cpu(), redis_before = cpu_seconds(inst.redis);
  asio::steady_timer timer(b.ctx);
  const auto start = Clock::now() + 10ms;
  for (std::size_t k = 0; k < count;) {
    // Operation j is due j/rate seconds after start: at 1000 ops/s, operation 1500 is due at 1.5
    // s.
    auto due = [&](std::size_t j) { return start + std::chrono::nanoseconds(static_cast<long long>(j * 1e9 / rate)); };
    timer.expires_at(due(k));
    co_await timer.async_wait(kTuple);
    // Sends every operation already due, catching up when the timer fires late. sent[k] is the due
    // time, so a late send counts toward the round trip. Operation k goes to phone k mod pairs.
    for (auto now = Clock::now(); k < count && due(k) <= now; ++k) {
      b.sent[k] = due(k);
      send(*b.phones[k % pairs], op_frame(std::to_string(k)));
    }
  }
  // Gives the stragglers up to 5 s; anything still unacknowledged is reported in the
  // unacknowledged column.
  for (auto until = Clock::now() + 5s; b.acknowledged < count && Clock::now() < until;) co_await sleep_for(10ms);
  const double paced_cpu = inst.cpu() - cpu_before, redis_cpu = cpu_seconds(inst.redis) - redis_before;
  std::vector<double> within, across;
  for (std::size_t k = 0; k < count; ++k) {
    if (b.rtt_us[k] < 0) continue;
    const std::size_t p = k % pairs;
    (b.desktops[p]->instance == b.phones[p]->instance ? within : across).push_back(b.rtt_us[k]);
  }
  // Round trips are stored in µs and printed in ms.
  std::printf("| %zu | %zu of %zu | %.0f | %.2f / %.2f | %.2f / %.2f | %zu |", n, across_pairs, pairs, rate,
              percentile(within, 0.5) / 1000, percentile(within, 0.99) / 1000, percentile(across, 0.5) / 1000,
              percentile(across, 0.99) / 1000, count - within.size() - across.size());

  // Saturation, closed loop.
  const std::size_t acked_before = b.acknowledged;
  const double cpu_sat_before = inst.cpu();
  b.saturating = true;
  // Starts the closed loop: kInFlightPerPair × pairs operations, e.g. 4 × 300 = 1200, which
  // read_loop then replaces one by one.
  for (std::size_t w = 0; w < kInFlightPerPair; ++w) {
    for (std::size_t p = 0; p < pairs; ++p) {
      b.sent.push_back(Clock::now());
      b.rtt_us.push_back(-1);
      send(*b.phones[p], op_frame(std::to_string(b.sent.size() - 1)));
    }
  }
  const auto sat_start = Clock::now();
  co_await sleep_for(kSaturationTime);
  b.saturating = false;
  const double sat_seconds = std::chrono::duration<double>(Clock::now() - sat_start).count();
  const double done = static_cast<double>(b.acknowledged - acked_before);
  const double sat_cpu = inst.cpu() - cpu_sat_before;
  // CPU per operation in µs. max(done, 1) keeps a run with no acknowledgements from dividing by
  // zero. Redis CPU is from the paced phase only.
  std::printf(" %.0f | %.0f | %.0f / %.0f | %.0f | %.1f |", done / sat_seconds, done / sat_seconds / n, 1e6 * paced_cpu / count,
              1e6 * sat_cpu / std::max(done, 1.0), 1e6 * redis_cpu / count, bytes_per_connection / 1024);
  co_await sleep_for(1s);  // the last operations in flight come back

  // With one instance there is nothing to fail over to, so the last column is a dash.
  if (n < 2) {
    std::printf(" - |\n");
    co_return;
  }
  // Failover: the first instance dies.
  b.back_after_ms.assign(pairs, -1);
  b.reconnecting = true;
  b.gone_instance = "s0";
  std::vector<std::size_t> affected;
  for (std::size_t p = 0; p < pairs; ++p) {
    // Only pairs whose desktop was on s0 are tracked. Their phone may have been on s0 too; then
    // its probes are discarded until it has reconnected.
    if (b.desktops[p]->instance == b.gone_instance) affected.push_back(p);
  }
  b.killed = Clock::now();
  ::kill(inst.servers[0]->pid(), SIGKILL);
  for (auto until = b.killed + kFailoverLimit; Clock::now() < until;) {
    std::size_t back = 0;
    for (auto p : affected) {
      if (b.back_after_ms[p] >= 0) {
        ++back;
        continue;
      }
      // Re-sends a probe every 250 ms for each pair not yet back; the first acknowledged probe
      // fixes that pair's time.
      send(*b.phones[p], op_frame("probe-" + std::to_string(p)));
    }
    if (back == affected.size()) break;
    co_await sleep_for(kProbeEvery);
  }
  std::vector<double> times;
  std::size_t within_10s = 0;
  for (auto p : affected) {
    if (b.back_after_ms[p] >= 0) times.push_back(b.back_after_ms[p]);
    // Counts pairs back within 10 s of the kill; pairs never back count in neither column.
    within_10s += b.back_after_ms[p] >= 0 && b.back_after_ms[p] <= 10'000;
  }
  std::printf(" %zu of %zu desktops: p50 %.1f s, max %.1f s (%zu within 10 s) |\n", times.size(), affected.size(),
              percentile(times, 0.5) / 1000, times.empty() ? 0.0 : *std::max_element(times.begin(), times.end()) / 1000,
              within_10s);
  // Stops further reconnects, so the sockets the completion handler closes stay closed.
  b.reconnecting = false;
}

// Any instance answers a sign-in: the tokens are in the shared database.
std::string access_token(const test::DevServer& any, const char* kind) {
  // A sign-in with deviceType desktop or phone; anything but 200 ends the run with the server's
  // body.
  auto r = any.post("/login", {{"email", "demo@heron.example"}, {"password", "heron-demo"}, {"deviceType", kind}});
  if (r.status != 200) throw std::runtime_error(std::string("sign-in refused: ") + r.body);
  return std::string(r.json().at("accessToken").as_string());
}

void run_with(std::size_t n, std::size_t pairs, int seconds, double rate) {
  test::Postgres pg;
  test::Redis redis;
  const unsigned short front = test::free_loopback_port();
  const std::string host = "127.0.0.1:" + std::to_string(front);
  Instances inst;
  inst.redis = redis.pid();
  std::vector<unsigned short> ports;
  for (std::size_t i = 0; i < n; ++i) {
    inst.servers.push_back(std::make_unique<test::DevServer>(std::vector<std::string>{
        "--storage", pg.url(), "--redis", redis.url(), "--public-url", "http://" + host, "--trusted-proxies", "127.0.0.1",
        "--connections-per-address", "1000000"}));
    ports.push_back(inst.servers.back()->port());
  }
  Haproxy haproxy(front, ports);
  // Polls each instance's /healthz directly every 200 ms, giving up after 20 s.
  for (auto until = Clock::now() + 20s;; std::this_thread::sleep_for(200ms)) {
    bool all = true;
    for (auto& s : inst.servers) all = all && s->get("/healthz").status == 200;
    if (all) break;
    if (Clock::now() > until) throw std::runtime_error("the instances did not become ready");
  }
  std::this_thread::sleep_for(1500ms);  // HAProxy's first health checks
  // One thread runs every coroutine, so they share Bench without locks.
  asio::io_context ctx(1);
  Bench b(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), front), host);
  b.desktop_token = access_token(*inst.servers.back(), "desktop");
  b.phone_token = access_token(*inst.servers.back(), "phone");
  std::exception_ptr failure;
  asio::co_spawn(ctx, measure(b, inst, pairs, seconds, rate), [&](std::exception_ptr e) {
    failure = e;
    // Runs when measure ends or throws. Turning off reconnects and closing every socket ends the
    // read loops, which lets ctx.run return.
    b.reconnecting = false;
    for (auto* list : {&b.desktops, &b.phones}) {
      for (auto& c : *list) {
        if (c->ws) beast::get_lowest_layer(*c->ws).close();
      }
    }
  });
  ctx.run();
  // Rethrown here, outside the io_context, where main reports it.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace
}  // namespace heron::bench

int main(int argc, char** argv) {
  // Line-buffered, so each table row appears as soon as it is complete, even when output goes to a
  // pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::size_t pairs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const double rate = argc > 3 ? std::atof(argv[3]) : 1000;
  std::printf("cluster_bench: %zu pairs through HAProxy (round robin), one PostgreSQL, one Redis; round trips in ms\n\n", pairs);
  std::printf("| instances | pairs split across instances | ops/s offered | within one: p50 / p99 | across: p50 / p99 | "
              "unacknowledged | ops/s at saturation | per instance | instances' CPU per op, us: paced / saturated | "
              "Redis CPU per op, us (paced) | instances' KiB per connection | "
              "desktops of a killed instance reachable again |\n|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  try {
    // Each instance count gets fresh PostgreSQL, Redis and HAProxy. A failure skips the remaining
    // counts.
    for (std::size_t n = 1; n <= 3; ++n) heron::bench::run_with(n, pairs, seconds, rate);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cluster_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
