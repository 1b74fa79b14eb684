// Relay session throughput and latency against the development server, next to a minimal client
// on the same Beast stack, so that the difference is the session's own cost: the injection queue,
// the one-shot reply, the acknowledgement task and the write lock. A third run pairs a phone and
// sends every operation sealed, so that the cost of sealing shows against plain operations: the
// phone's sealing and its opening of each acknowledgement (in this process), the desktop's opening,
// its counter written to phones.json before each operation, and the sealed acknowledgement.
//
// A phone-role client drives the server: it sends an operation, the server forwards it to the
// desktop (our session or the minimal client), the desktop acknowledges it and the server hands
// the acknowledgement back to the phone. Both runs share every hop but the desktop.
//
//   relay_bench [sequential_ops=10000] [burst_ops=100000] [rounds=2]
//
// Each round runs our session, then the minimal client, each against a fresh server; the rounds
// alternate so that a busy machine does not favour one side.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/async.hpp"
#include "lib/log.hpp"
#include "protocol/protocol.hpp"
#include "relay/relay_session.hpp"
#include "relay/relay_url.hpp"
#include "seal/paired_phones.hpp"
#include "seal/phone_side.hpp"
#include "support/devserver.hpp"
#include "support/temp_home.hpp"

namespace heron::bench {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Ws = websocket::stream<beast::tcp_stream>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kSession = "bench";
constexpr std::size_t kBurstWindow = 4096;  // operations in flight during the burst

// The injector's place, with nothing to do: every request is answered at once.
asio::awaitable<void> instant_injector(InjectReceiver rx) {
  for (;;) {
    std::optional<InjectRequest> req = co_await rx.receive();
    if (!req) co_return;
    if (req->reply) req->reply->send(AckStatus::Injected);
  }
}

// The desktop without our session: read, parse, acknowledge, read on. One frame at a time.
asio::awaitable<void> minimal_desktop(std::string url_text, std::shared_ptr<std::promise<void>> ready) try {
  auto u = boost::urls::parse_absolute_uri(url_text).value();
  Ws ws(co_await asio::this_coro::executor);
  tcp::resolver resolver(ws.get_executor());
  auto endpoints = co_await resolver.async_resolve(u.host_address(), std::string(u.port()), asio::use_awaitable);
  co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::use_awaitable);
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  std::string target = std::string(u.encoded_path()) + "?" + std::string(u.encoded_query());
  co_await ws.async_handshake(std::string(u.encoded_host_and_port()), target, asio::use_awaitable);
  ws.text(true);
  std::string sub = encode_outbound(outbound::Subscribe{kSession, std::nullopt, std::string(platform_os())});
  co_await ws.async_write(asio::buffer(sub), asio::use_awaitable);
  ready->set_value();
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    if (ec) co_return;
    auto data = buffer.cdata();
    auto msg = parse_inbound(std::string_view(static_cast<const char*>(data.data()), data.size()));
    buffer.clear();
    if (!msg) continue;
    if (auto* op = std::get_if<inbound::Op>(&*msg)) {
      auto start = Clock::now();
      std::string ack = encode_outbound(outbound::Ack{
          op->op_id, AckStatus::Injected,
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count())});
      auto [wec, wn] = co_await ws.async_write(asio::buffer(ack), kTuple);
      if (wec) co_return;
    }
  }
} catch (const std::exception& e) {
  std::fprintf(stderr, "minimal client: %s\n", e.what());
}

// A paired phone's sealing: each operation sealed under the next counter, each acknowledgement's box
// opened (an operation's counter is its number in the run, plus the run's base).
class Sealer {
 public:
  Sealer(test::TestPhone phone, seal::PublicKey desktop) : phone_(std::move(phone)), desktop_(desktop) {}

  std::string frame(const std::string& id, std::uint64_t n) const {
    auto envelope = phone_.sealed(desktop_, n, R"({"opId":")" + id + R"(","op":{"kind":"newLine"}})");
    return R"({"type":"op","opId":")" + id + R"(","op":{"kind":"sealed","v":1,"phone":")" + envelope.phone +
           R"(","n":)" + std::to_string(n) + R"(,"box":")" + envelope.box + R"("}})";
  }
  // Whether the acknowledgement's box opens as the answer for counter `n`.
  bool opens(std::string_view ack, std::uint64_t n) const {
    auto key = ack.find(R"("box":")");
    if (key == std::string_view::npos) return false;
    key += 7;
    return !phone_.open_reply(desktop_, n, ack.substr(key, ack.find('"', key) - key)).empty();
  }
  std::uint64_t next = 1;  // the next counter

 private:
  test::TestPhone phone_;
  seal::PublicKey desktop_;
};

// The phone side: sends operations and collects their acknowledgements.
class Phone {
 public:
  // Signs in as a phone of the demo account, whose desktop it reaches.
  explicit Phone(const test::DevServer& server, Sealer* sealer = nullptr) : sealer_(sealer), ws_(ctx_) {
    const auto port = server.port();
    auto login = server.post("/login", {{"email", "demo@heron.example"}, {"password", "heron-demo"}, {"deviceType", "phone"}});
    const std::string token(login.json().at("accessToken").as_string());
    tcp::resolver resolver(ctx_);
    beast::get_lowest_layer(ws_).connect(resolver.resolve("127.0.0.1", std::to_string(port)));
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
    ws_.handshake("127.0.0.1:" + std::to_string(port), std::string("/ws?role=phone&sessionId=") + kSession + "&token=" + token);
    ws_.text(true);
  }

  // Round trip of one operation at a time, in microseconds.
  std::vector<double> sequential(int count, const std::string& prefix) {
    std::vector<double> rtt;
    rtt.reserve(count);
    beast::flat_buffer buffer;
    for (int i = 0; i < count; ++i) {
      std::string id = prefix + std::to_string(i);
      const std::uint64_t n = sealer_ ? sealer_->next++ : 0;
      auto start = Clock::now();
      std::string frame = op_frame(id, n);
      ws_.write(asio::buffer(frame));
      for (;;) {
        buffer.clear();
        ws_.read(buffer);
        if (ack_id(buffer) == id) break;
      }
      check_box(buffer, n);
      rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return rtt;
  }

  // Sends `count` operations with up to kBurstWindow in flight; returns the seconds until the last
  // acknowledgement arrived.
  double burst(int count, const std::string& prefix) {
    int sent = 0, acked = 0;
    const std::uint64_t base = sealer_ ? sealer_->next : 0;
    if (sealer_) sealer_->next += static_cast<std::uint64_t>(count);
    asio::steady_timer credit(ctx_);
    auto start = Clock::now();
    asio::co_spawn(ctx_, [&]() -> asio::awaitable<void> {
      while (sent < count) {
        while (sent - acked >= static_cast<int>(kBurstWindow)) {
          credit.expires_at(Clock::time_point::max());
          (void)co_await credit.async_wait(kTuple);
        }
        std::string frame = op_frame(prefix + std::to_string(sent), base + static_cast<std::uint64_t>(sent));
        ++sent;
        co_await ws_.async_write(asio::buffer(frame), asio::use_awaitable);
      }
    }, asio::detached);
    asio::co_spawn(ctx_, [&]() -> asio::awaitable<void> {
      beast::flat_buffer buffer;
      while (acked < count) {
        buffer.clear();
        co_await ws_.async_read(buffer, asio::use_awaitable);
        if (auto id = ack_id(buffer); !id.empty()) {
          check_box(buffer, base + std::stoull(id.substr(prefix.size())));
          ++acked;
          if (sent - acked < static_cast<int>(kBurstWindow) / 2) credit.cancel();
        }
      }
    }, asio::detached);
    ctx_.restart();
    ctx_.run();
    if (acked != count) throw std::runtime_error("burst ended early");
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  std::string op_frame(const std::string& id, std::uint64_t n) const {
    if (sealer_) return sealer_->frame(id, n);
    return R"({"type":"op","opId":")" + id + R"(","op":{"kind":"newLine"}})";
  }
  void check_box(const beast::flat_buffer& b, std::uint64_t n) const {
    if (!sealer_) return;
    std::string_view text(static_cast<const char*>(b.cdata().data()), b.cdata().size());
    if (!sealer_->opens(text, n)) throw std::runtime_error("an acknowledgement's box did not open");
  }
  static std::string ack_id(const beast::flat_buffer& b) {
    std::string_view text(static_cast<const char*>(b.cdata().data()), b.cdata().size());
    if (text.find(R"("type":"desktop.ack")") == std::string_view::npos) return {};
    auto key = text.find(R"("opId":")");
    if (key == std::string_view::npos) return {};
    key += 8;
    return std::string(text.substr(key, text.find('"', key) - key));
  }

  Sealer* sealer_;
  asio::io_context ctx_;
  Ws ws_;
};

struct Figures {
  double p50, p99, max, mean;
  double burst_seconds;
  double burst_cpu_us_per_op;  // this process (phone + desktop), so the difference is the desktop's
};

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Figures measure(test::DevServer& server, int sequential_ops, int burst_ops, const char* label,
                Sealer* sealer = nullptr) {
  Phone phone(server, sealer);
  phone.sequential(std::min(500, sequential_ops), std::string(label) + "-warm-");
  auto rtt = phone.sequential(sequential_ops, std::string(label) + "-seq-");
  std::sort(rtt.begin(), rtt.end());
  auto at = [&](double q) { return rtt[std::min(rtt.size() - 1, static_cast<std::size_t>(q * rtt.size()))]; };
  double mean = 0;
  for (double v : rtt) mean += v;
  mean /= rtt.size();
  double cpu = process_cpu_seconds();
  double secs = phone.burst(burst_ops, std::string(label) + "-burst-");
  cpu = process_cpu_seconds() - cpu;
  return {at(0.50), at(0.99), rtt.back(), mean, secs, cpu * 1e6 / burst_ops};
}

void print(const char* name, const Figures& f, int burst_ops) {
  std::printf("%-15s round trip us: p50 %6.1f  p99 %6.1f  max %8.1f  mean %6.1f | burst %d ops in %.2f s = %6.0f ops/s,"
              " %.1f us CPU/op\n",
              name, f.p50, f.p99, f.max, f.mean, burst_ops, f.burst_seconds, burst_ops / f.burst_seconds,
              f.burst_cpu_us_per_op);
}

bool wait_subscribed(const test::DevServer& server, std::size_t count) {
  return server.wait_for_state([&](const boost::json::value& s) {
    std::size_t n = 0;
    for (auto& d : s.at("desktops").as_array()) n += d.at("connected").as_bool() && !d.at("subscribe").is_null();
    return n >= count;
  });
}

int run(int sequential_ops, int burst_ops, int rounds) {
  // Records below WARN are off: the product's per-operation DEBUG record would measure the terminal.
  log::install(*log::Filter::parse("warn"), false);
  // Each run gets a fresh server: it keeps every frame it has seen.
  auto sign_in = [](const test::DevServer& server) {
    auto login = server.post("/login", {{"email", "demo@heron.example"}, {"password", "heron-demo"}, {"deviceType", "desktop"}});
    return std::string(login.json().at("accessToken").as_string());
  };
  auto config = [](const test::DevServer& server) {
    return std::make_shared<const Config>(Config{server.ws_url(), server.http_url(), kSession, "bench", "desktop"});
  };
  std::printf("relay_bench: %d sequential operations (after 500 to warm up), burst of %d with %zu in flight; "
              "loopback via heron-server, instant stand-in injector\n",
              sequential_ops, burst_ops, kBurstWindow);
  // `sealed`: a phone is paired first and every operation is sealed.
  auto run_ours = [&](bool sealed) {
    {
      test::DevServer server;
      test::TempHome home;
      std::optional<Sealer> sealer;
      std::shared_ptr<seal::PairedPhones> phones;
      if (sealed) {
        phones = seal::PairedPhones::load(home.path() / "phones.json").value();
        test::TestPhone phone;
        auto offer = phones->offer_pairing();
        if (!phones->admit(phone.pairing_request(offer))) throw std::runtime_error("pairing failed");
        sealer.emplace(std::move(phone), offer.desktop);
      }
      std::string token = sign_in(server);
      auto cfg = config(server);
      Runtime rt;
      auto auth = std::make_shared<AccountStore>();
      auth->load([&](Credentials& c) { c.access_token = token; });
      auto [tx, rx] = InjectQueue::create(rt.executor(), kInjectQueueCapacity);
      asio::co_spawn(rt.executor(), instant_injector(std::move(rx)), asio::detached);
      auto control = std::make_shared<RelayControl>();
      SessionOptions opts;
      opts.control = control;
      opts.phones = phones;
      auto done = asio::co_spawn(rt.executor(), run_session(cfg, std::make_shared<TrayState>(), auth, tx, opts),
                                 asio::use_future);
      if (!wait_subscribed(server, 1)) throw std::runtime_error("the session did not connect");
      auto f = measure(server, sequential_ops, burst_ops, sealed ? "sealed" : "ours", sealer ? &*sealer : nullptr);
      control->end_connection();
      done.wait();
      return f;
    }
  };
  auto run_minimal = [&] {
    {
      test::DevServer server;
      std::string token = sign_in(server);
      auto cfg = config(server);
      Runtime rt;
      auto url = build_relay_url(*cfg, token, std::nullopt).value();
      auto ready = std::make_shared<std::promise<void>>();
      auto connected = ready->get_future();
      asio::co_spawn(asio::make_strand(rt.executor()), minimal_desktop(url, ready), asio::detached);
      connected.wait();
      if (!wait_subscribed(server, 1)) throw std::runtime_error("the minimal client did not connect");
      return measure(server, sequential_ops, burst_ops, "minimal");
    }
  };
  for (int round = 1; round <= rounds; ++round) {
    Figures ours{}, minimal{}, sealed{};
    if (round % 2 == 1) {
      ours = run_ours(false);
      sealed = run_ours(true);
      minimal = run_minimal();
    } else {
      minimal = run_minimal();
      sealed = run_ours(true);
      ours = run_ours(false);
    }
    std::printf("round %d of %d:\n", round, rounds);
    print("run_session", ours, burst_ops);
    print("sealed", sealed, burst_ops);
    print("minimal client", minimal, burst_ops);
    std::printf("sealing: p50 %+.1f us, p99 %+.1f us; burst throughput ratio plain/sealed = %.2f; CPU per op %+.1f us\n",
                sealed.p50 - ours.p50, sealed.p99 - ours.p99, sealed.burst_seconds / ours.burst_seconds,
                sealed.burst_cpu_us_per_op - ours.burst_cpu_us_per_op);
    std::printf("session overhead: p50 %+.1f us, p99 %+.1f us; burst throughput ratio minimal/ours = %.2f;"
                " CPU per op %+.1f us (x%.2f)\n",
                ours.p50 - minimal.p50, ours.p99 - minimal.p99, ours.burst_seconds / minimal.burst_seconds,
                ours.burst_cpu_us_per_op - minimal.burst_cpu_us_per_op, ours.burst_cpu_us_per_op / minimal.burst_cpu_us_per_op);
  }
  return 0;
}

}  // namespace
}  // namespace heron::bench

int main(int argc, char** argv) {
  int sequential_ops = argc > 1 ? std::atoi(argv[1]) : 10'000;
  int burst_ops = argc > 2 ? std::atoi(argv[2]) : 100'000;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 2;
  try {
    return heron::bench::run(sequential_ops, burst_ops, rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay_bench: %s\n", e.what());
    return 1;
  }
}
