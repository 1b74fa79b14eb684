// Shared pieces of the relay's integration tests: a stand-in for the injector that answers at once
// (or when released), and a signed-in relay configuration against a development server.
#pragma once

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "account/app_ctx.hpp"
#include "injector/inject_request.hpp"
#include "support/devserver.hpp"

namespace heron::test {

// Session options with a control and limits and nothing else.
inline SessionOptions session_options(std::shared_ptr<RelayControl> control, SessionLimits limits = {}) {
  SessionOptions o;
  o.control = std::move(control);
  o.limits = limits;
  return o;
}

// Drains the injection queue like the injector would, without a main thread: answers each request
// with `status` after `delay`, or only once released. Requests whose connection was withdrawn are
// dropped unperformed, as the injector does.
class StandInInjector {
 public:
  struct Seen {
    std::string op_id;
    bool withdrawn;
    // The refusal's text when the session refused the operation on receipt, else empty.
    std::string refusal = {};
    // Bytes of inserted text the request carried through the queue.
    std::size_t text_bytes = 0;
    // The request's sign that its connection has ended.
    std::shared_ptr<const std::atomic<bool>> connection_ended = nullptr;
  };

  StandInInjector(const asio::any_io_executor& ex, std::chrono::milliseconds delay = {}, bool hold = false)
      : state_(std::make_shared<State>(ex)) {
    state_->delay = delay;
    state_->held = hold;
    auto [tx, rx] = InjectQueue::create(ex, kInjectQueueCapacity);
    sender_ = std::make_unique<InjectSender>(std::move(tx));
    receiver_ = std::make_unique<InjectReceiver>(std::move(rx));
  }

  // Starts draining. Without start() the queue fills and then holds the session.
  void start() { asio::co_spawn(state_->gate.get_executor(), drain(state_, std::move(*receiver_)), asio::detached); }
  // Lets a held stand-in go on.
  void release() {
    asio::post(state_->gate.get_executor(), [s = state_] {
      s->held = false;
      s->gate.cancel();
    });
  }
  // Drops the receiving end, as if the injector task had ended.
  void close() { receiver_.reset(); }

  InjectSender sender() const { return *sender_; }
  std::vector<Seen> seen() const {
    std::lock_guard lock(state_->mutex);
    return state_->seen;
  }
  int performed() const { return state_->performed.load(); }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : gate(asio::make_strand(ex)) {}
    asio::steady_timer gate;
    std::chrono::milliseconds delay{};
    bool held = false;
    std::mutex mutex;
    std::vector<Seen> seen;
    std::atomic<int> performed{0};
  };

  static asio::awaitable<void> drain(std::shared_ptr<State> s, InjectReceiver rx) {
    for (;;) {
      std::optional<InjectRequest> req = co_await rx.receive();
      if (!req) co_return;
      while (s->held) {
        s->gate.expires_at(std::chrono::steady_clock::time_point::max());
        (void)co_await s->gate.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      bool withdrawn = req->withdrawn();
      {
        std::lock_guard lock(s->mutex);
        const auto* insert = std::get_if<op::Insert>(&req->op);
        s->seen.push_back({req->op_id, withdrawn, req->refusal ? req->refusal->text() : std::string(),
                           insert ? insert->text.size() : 0, req->connection_ended});
      }
      if (withdrawn) continue;
      if (req->refusal) {
        if (req->reply) req->reply->send(AckStatus::Failed);
        continue;
      }
      if (s->delay.count() > 0) {
        asio::steady_timer t(s->gate.get_executor(), s->delay);
        (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      ++s->performed;
      if (req->reply) req->reply->send(AckStatus::Injected);
    }
  }

  std::shared_ptr<State> state_;
  std::unique_ptr<InjectSender> sender_;
  std::unique_ptr<InjectReceiver> receiver_;
};

// Signs in against the development server's account service and returns the token pair.
inline std::pair<std::string, std::string> sign_in(const DevServer& server) {
  auto res = server.post("/login", {{"email", "demo@heron.example"}, {"password", "heron-demo"}, {"deviceType", "desktop"}});
  if (res.status != 200) throw std::runtime_error("login failed: " + res.body);
  auto v = res.json().as_object();
  return {std::string(v.at("accessToken").as_string()), std::string(v.at("refreshToken").as_string())};
}

inline SharedConfig relay_config(const DevServer& server, std::string session_id = "dev") {
  return std::make_shared<const Config>(Config{server.ws_url(), server.http_url(), std::move(session_id), "1.0.0", "desktop"});
}

// The last desktop connection the server saw for the session, or null.
inline boost::json::value last_desktop(const boost::json::value& state, std::string_view session_id = "dev") {
  boost::json::value last = nullptr;
  for (auto& d : state.at("desktops").as_array()) {
    if (d.at("sessionId").as_string() == session_id) last = d;
  }
  return last;
}

}  // namespace heron::test
