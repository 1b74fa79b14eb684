// Edit operations end to end: the real receiver, signed in to the development server, types into the
// probe window on a private Xvfb, next to a bare desktop client that acknowledges every operation at
// once. A phone-role client drives the server; every figure is taken on the phone's side, so both
// subjects share every hop but the desktop.
//
//   inject_bench [--receiver PATH] [--baseline PATH] [--ops N] [--burst N] [--inserts N]
//
// --baseline runs an earlier build of the receiver through the same steps, for its figures beside
// ours. Figures: round trip of a non-pausing operation (nextField), a burst of them, the round trip
// of an insert of 1 and of 10,000 characters (the text checked in the field afterwards), the
// resident memory of the receiver once signed in, before any operation, and the resident memory of
// the receiver with every process it started (the window, the web engine's helpers) while the
// sign-in window shows and 10 s after signing in through the page.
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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "auth/credential_file.hpp"
#include "protocol/protocol.hpp"
#include "support/cdp_client.hpp"
#include "support/devserver.hpp"
#include "support/receiver_process.hpp"
#include "support/temp_home.hpp"
#include "support/xvfb.hpp"

namespace heron::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kSession = "dev";
constexpr int kBurstWindow = 4096;  // operations in flight during the burst

std::string op_frame(const std::string& id, const json::object& op) {
  return json::serialize(json::object{{"type", "op"}, {"opId", id}, {"op", op}});
}

// The opId of an acknowledgement, empty for any other frame.
std::string ack_id(const beast::flat_buffer& b) {
  std::string_view text(static_cast<const char*>(b.cdata().data()), b.cdata().size());
  if (text.find(R"("type":"desktop.ack")") == std::string_view::npos) return {};
  auto key = text.find(R"("opId":")");
  if (key == std::string_view::npos) return {};
  key += 8;
  return std::string(text.substr(key, text.find('"', key) - key));
}

// The desktop that does nothing: read an operation, acknowledge it, read on.
class BareDesktop {
 public:
  BareDesktop(unsigned short port, const std::string& token) : ws_(ctx_) {
    tcp::resolver resolver(ctx_);
    beast::get_lowest_layer(ws_).connect(resolver.resolve("127.0.0.1", std::to_string(port)));
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
    ws_.handshake("127.0.0.1:" + std::to_string(port),
                  std::string("/ws?role=desktop&sessionId=") + kSession + "&os=linux&token=" + token);
    ws_.text(true);
    std::string sub = encode_outbound(outbound::Subscribe{kSession, std::nullopt, std::string(platform_os())});
    ws_.write(asio::buffer(sub));
    thread_ = std::thread([this] { serve(); });
  }
  ~BareDesktop() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    thread_.join();
  }

 private:
  void serve() {
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      ws_.read(buffer, ec);
      if (ec) return;
      std::string_view text(static_cast<const char*>(buffer.cdata().data()), buffer.cdata().size());
      auto v = json::parse(text, ec);
      buffer.clear();
      if (ec || !v.is_object() || v.as_object().if_contains("type") == nullptr || v.at("type") != "op") continue;
      std::string ack = json::serialize(
          json::object{{"type", "desktop.ack"}, {"opId", v.at("opId")}, {"status", "injected"}, {"latencyMs", 0}});
      ws_.write(asio::buffer(ack), ec);
      if (ec) return;
    }
  }

  asio::io_context ctx_;
  websocket::stream<beast::tcp_stream> ws_;
  std::thread thread_;
};

// The phone: sends operations and takes their acknowledgements.
class Phone {
 public:
  // Signs in as a phone of the demo account, whose desktop it reaches.
  explicit Phone(const test::DevServer& server) : ws_(ctx_) {
    const auto port = server.port();
    auto login = server.post("/login", {{"email", "demo@heron.example"}, {"password", "heron-demo"}, {"deviceType", "phone"}});
    const std::string token(login.json().at("accessToken").as_string());
    tcp::resolver resolver(ctx_);
    beast::get_lowest_layer(ws_).connect(resolver.resolve("127.0.0.1", std::to_string(port)));
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
    ws_.handshake("127.0.0.1:" + std::to_string(port), std::string("/ws?role=phone&sessionId=") + kSession + "&token=" + token);
    ws_.text(true);
  }

  // One operation; its round trip in microseconds and the acknowledgement.
  std::pair<double, json::object> round_trip(const json::object& op) {
    std::string id = "op-" + std::to_string(++next_);
    std::string frame = op_frame(id, op);
    beast::flat_buffer buffer;
    auto start = Clock::now();
    ws_.write(asio::buffer(frame));
    for (;;) {
      buffer.clear();
      ws_.read(buffer);
      if (ack_id(buffer) == id) break;
    }
    double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    std::string_view text(static_cast<const char*>(buffer.cdata().data()), buffer.cdata().size());
    return {us, json::parse(text).as_object()};
  }

  // `count` operations with up to kBurstWindow in flight; seconds until the last acknowledgement.
  double burst(int count, const json::object& op) {
    int sent = 0, acked = 0;
    asio::steady_timer credit(ctx_);
    auto start = Clock::now();
    asio::co_spawn(ctx_, [&]() -> asio::awaitable<void> {
      while (sent < count) {
        while (sent - acked >= kBurstWindow) {
          credit.expires_at(Clock::time_point::max());
          (void)co_await credit.async_wait(kTuple);
        }
        std::string frame = op_frame("burst-" + std::to_string(sent), op);
        ++sent;
        co_await ws_.async_write(asio::buffer(frame), asio::use_awaitable);
      }
    }, asio::detached);
    asio::co_spawn(ctx_, [&]() -> asio::awaitable<void> {
      beast::flat_buffer buffer;
      while (acked < count) {
        buffer.clear();
        co_await ws_.async_read(buffer, asio::use_awaitable);
        if (!ack_id(buffer).empty()) {
          ++acked;
          if (sent - acked < kBurstWindow / 2) credit.cancel();
        }
      }
    }, asio::detached);
    ctx_.restart();
    ctx_.run();
    if (acked != count) throw std::runtime_error("burst ended early");
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  asio::io_context ctx_;
  websocket::stream<beast::tcp_stream> ws_;
  int next_ = 0;
};

struct Figures {
  double next_p50_ms = 0, next_p99_ms = 0;
  double burst_ops_per_s = 0;
  double insert1_p50_ms = 0, insert10k_p50_ms = 0;
  std::optional<double> rss_mb;
  bool text_exact = true;
};

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

std::optional<double> rss_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return std::nullopt;
}

// Every process below `root`, children first found first.
std::vector<pid_t> descendants(pid_t root) {
  std::vector<pid_t> all;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : test::child_pids(p)) {
      all.push_back(c);
      todo.push_back(c);
    }
  }
  return all;
}

struct SignInFigures {
  double shown_mb = 0;     // receiver + its processes, the page loaded
  double after_mb = 0;     // the same 10 s after signing in (processes that left the tree included)
  double receiver_mb = 0;  // the receiver alone, 10 s after
};

// Signed out at start: the window shows, the page signs in, and the memory is read 10 s later.
SignInFigures measure_sign_in(const std::string& receiver) {
  test::Xvfb x;
  test::TempHome home;
  test::DevServer dev;
  const unsigned short port = test::free_tcp_port();
  auto env = test::receiver_env(x.display(), home.path().string());
  env["HERON_RELAY_WS"] = dev.ws_url();
  env["HERON_API_BASE"] = dev.http_url();
  env["QTWEBENGINE_REMOTE_DEBUGGING"] = "127.0.0.1:" + std::to_string(port);
  test::ChildProcess app(receiver, env);
  if (!app.wait_for("heron.ready signed_in=false")) throw std::runtime_error("the receiver did not start: " + app.output());
  test::CdpPage page(port, "heron://app/");
  if (!page.wait_true("document.readyState === 'complete' && typeof globalThis.heron === 'object'")) {
    throw std::runtime_error("the sign-in page did not load");
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  SignInFigures f;
  auto total = [](const std::vector<pid_t>& pids) {
    double mb = 0;
    for (pid_t p : pids) mb += rss_mb(p).value_or(0);
    return mb;
  };
  std::vector<pid_t> tree = descendants(app.pid());
  tree.push_back(app.pid());
  f.shown_mb = total(tree);
  page.evaluate(
      "document.getElementById('email').value = 'demo@heron.example';"
      "document.getElementById('password').value = 'heron-demo';"
      "document.getElementById('login-form').requestSubmit(); true");
  if (!dev.wait_for_desktops(kSession)) throw std::runtime_error("the receiver did not connect after signing in");
  std::this_thread::sleep_for(std::chrono::seconds(10));
  for (pid_t p : descendants(app.pid())) {
    if (std::find(tree.begin(), tree.end(), p) == tree.end()) tree.push_back(p);
  }
  f.after_mb = total(tree);
  f.receiver_mb = rss_mb(app.pid()).value_or(0);
  app.terminate();
  return f;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Options {
  std::string receiver;
  std::string baseline;
  int ops = 2000;
  int burst = 20000;
  int inserts = 20;
};

// One subject: the bare client (empty path) or a receiver executable.
Figures measure(const Options& o, const std::string& receiver) {
  test::Xvfb x;
  test::TempHome home;
  test::DevServer dev;
  const std::filesystem::path text_file = home.path() / "probe-text";
  test::ChildProcess probe(HERON_PROBE_PATH, {{"DISPLAY", x.display()}}, {"--text-file", text_file.string()});
  if (!probe.wait_for("probe: ready")) throw std::runtime_error("the probe did not get the focus");

  auto login = dev.post("/login", {{"email", "demo@heron.example"}, {"password", "heron-demo"}, {"deviceType", "desktop"}});
  auto tokens = login.json().as_object();
  const std::string access(tokens.at("accessToken").as_string());
  std::unique_ptr<BareDesktop> bare;
  std::unique_ptr<test::ChildProcess> app;
  Figures f;
  if (receiver.empty()) {
    bare = std::make_unique<BareDesktop>(dev.port(), access);
  } else {
    if (test::foreign_receiver_running()) throw std::runtime_error("a receiver already runs for this user; stop it first");
    test::write_file(home.auth_json(),
               encode_stored_auth(StoredAuth{access, std::string(tokens.at("refreshToken").as_string()), "demo@heron.example"}));
    std::filesystem::permissions(home.auth_json(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto env = test::receiver_env(x.display(), home.path().string());
    env["HERON_RELAY_WS"] = dev.ws_url();
    env["HERON_API_BASE"] = dev.http_url();
    // The per-operation records would measure the log pipe.
    env["HERON_LOG"] = "warn";
    app = std::make_unique<test::ChildProcess>(receiver, env);
  }
  if (!dev.wait_for_desktops(kSession)) {
    throw std::runtime_error("the desktop did not connect" + (app ? ": " + app->output() : std::string()));
  }
  // Signed in and idle: let start-up settle before the memory is read.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  if (app) f.rss_mb = rss_mb(app->pid());

  Phone phone(dev);
  const json::object next{{"kind", "nextField"}};
  for (int i = 0; i < 200; ++i) (void)phone.round_trip(next);
  std::vector<double> rtt;
  for (int i = 0; i < o.ops; ++i) rtt.push_back(phone.round_trip(next).first / 1000.0);
  f.next_p50_ms = quantile(rtt, 0.5);
  f.next_p99_ms = quantile(rtt, 0.99);
  f.burst_ops_per_s = o.burst / phone.burst(o.burst, next);

  // The focus is back in the text field after an even number of Tabs in all.
  if ((200 + o.ops + o.burst) % 2 == 1) (void)phone.round_trip(next);
  (void)phone.round_trip({{"kind", "clearField"}});
  auto inserts = [&](const std::string& text, int count) {
    std::vector<double> ms;
    std::string expected;
    for (int i = 0; i < count; ++i) {
      ms.push_back(phone.round_trip({{"kind", "insert"}, {"text", text}}).first / 1000.0);
      expected += text;
    }
    if (app) {
      test::eventually([&] { return read_all(text_file) == expected; }, std::chrono::seconds(10));
      f.text_exact = f.text_exact && read_all(text_file) == expected;
    }
    (void)phone.round_trip({{"kind", "clearField"}});
    return quantile(ms, 0.5);
  };
  f.insert1_p50_ms = inserts("a", o.inserts);
  std::string big;
  for (int i = 0; big.size() < 10'000; ++i) big += "word" + std::to_string(i % 10) + ' ';
  big.resize(10'000);
  f.insert10k_p50_ms = inserts(big, std::max(3, o.inserts / 4));
  if (app) app->terminate();
  return f;
}

std::string cell(double v, const char* fmt) {
  char b[64];
  std::snprintf(b, sizeof b, fmt, v);
  return b;
}

int run(const Options& o) {
  if (test::foreign_receiver_running()) throw std::runtime_error("a receiver already runs for this user; stop it first");
  std::printf("inject_bench: %d nextField round trips (after 200 to warm up), a burst of %d with %d in flight, "
              "%d inserts of 1 character and %d of 10,000; server phone role -> desktop, probe window on Xvfb\n",
              o.ops, o.burst, kBurstWindow, o.inserts, std::max(3, o.inserts / 4));
  std::fflush(stdout);
  Figures bare = measure(o, "");
  Figures ours = measure(o, o.receiver);
  SignInFigures ours_sign_in = measure_sign_in(o.receiver);
  std::optional<Figures> before;
  std::optional<SignInFigures> before_sign_in;
  if (!o.baseline.empty()) {
    before = measure(o, o.baseline);
    before_sign_in = measure_sign_in(o.baseline);
  }

  auto row = [&](const char* name, const std::string& b, const std::string& old, const std::string& now) {
    std::printf("| %-52s | %-18s | %-18s | %-18s |\n", name, b.c_str(), old.c_str(), now.c_str());
  };
  auto pair = [](double a, double b) { return cell(a, "%.2f") + " / " + cell(b, "%.2f") + " ms"; };
  std::printf("\n");
  row("figure", "bare client", before ? "receiver, baseline" : "", "receiver, this build");
  std::printf("| %s | %s | %s | %s |\n", std::string(52, '-').c_str(), std::string(18, '-').c_str(),
              std::string(18, '-').c_str(), std::string(18, '-').c_str());
  row("round trip of nextField, p50 / p99", pair(bare.next_p50_ms, bare.next_p99_ms),
      before ? pair(before->next_p50_ms, before->next_p99_ms) : "", pair(ours.next_p50_ms, ours.next_p99_ms));
  row(("burst of " + std::to_string(o.burst) + " nextField").c_str(), cell(bare.burst_ops_per_s, "%.0f ops/s"),
      before ? cell(before->burst_ops_per_s, "%.0f ops/s") : "", cell(ours.burst_ops_per_s, "%.0f ops/s"));
  row("insert of 1 character, round trip p50", cell(bare.insert1_p50_ms, "%.2f ms"),
      before ? cell(before->insert1_p50_ms, "%.2f ms") : "", cell(ours.insert1_p50_ms, "%.2f ms"));
  row("insert of 10,000 characters, round trip p50", cell(bare.insert10k_p50_ms, "%.2f ms"),
      before ? cell(before->insert10k_p50_ms, "%.2f ms") : "", cell(ours.insert10k_p50_ms, "%.2f ms"));
  row("inserted text exact in the field", "-", before ? (before->text_exact ? "yes" : "NO") : "",
      ours.text_exact ? "yes" : "NO");
  row("idle RSS, signed in, window never shown", "-", before ? cell(before->rss_mb.value_or(0), "%.1f MB") : "",
      cell(ours.rss_mb.value_or(0), "%.1f MB"));
  row("RSS, window shown: receiver + its processes", "-", before_sign_in ? cell(before_sign_in->shown_mb, "%.1f MB") : "",
      cell(ours_sign_in.shown_mb, "%.1f MB"));
  row("RSS 10 s after signing in: receiver + processes", "-",
      before_sign_in ? cell(before_sign_in->after_mb, "%.1f MB") : "", cell(ours_sign_in.after_mb, "%.1f MB"));
  row("RSS 10 s after signing in: receiver alone", "-",
      before_sign_in ? cell(before_sign_in->receiver_mb, "%.1f MB") : "", cell(ours_sign_in.receiver_mb, "%.1f MB"));
  return 0;
}

}  // namespace
}  // namespace heron::bench

int main(int argc, char** argv) {
  heron::bench::Options o;
  o.receiver = heron::test::receiver_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--receiver") o.receiver = v;
    else if (k == "--baseline") o.baseline = v;
    else if (k == "--ops") o.ops = std::atoi(v.c_str());
    else if (k == "--burst") o.burst = std::atoi(v.c_str());
    else if (k == "--inserts") o.inserts = std::atoi(v.c_str());
    else {
      std::fprintf(stderr, "usage: inject_bench [--receiver PATH] [--baseline PATH] [--ops N] [--burst N] [--inserts N]\n");
      return 2;
    }
  }
  try {
    return heron::bench::run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "inject_bench: %s\n", e.what());
    return 1;
  }
}
