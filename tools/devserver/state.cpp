#include "state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace heron::devserver {
namespace {


std::optional<json::object> parse_object(std::string_view text) {
  error_code ec;
  auto v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

std::optional<std::string> string_member(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

}  // namespace

void post(OutChannel& ch, Outgoing o) { ch.try_send(error_code{}, std::move(o)); }

json::object Desktop::to_json() const {
  return {{"sessionId", session_id}, {"hostname", hostname},           {"os", os},
          {"connected", connected},  {"subscribe", subscribe},         {"acks", acks},
          {"frames", frames},        {"pongs", pongs},                 {"upgradeHeaders", upgrade_headers},
          {"remotePort", remote_port}};
}

State::State(Options opts) : opts_(std::move(opts)), rng_(std::random_device{}()) { load_tokens(); }

// {"access":{"<token>":{"email":…,"expires":<unix seconds>}},"refresh":{"<token>":"<email>"}}
void State::load_tokens() {
  if (opts_.token_file.empty()) return;
  std::ifstream in(opts_.token_file);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  auto file = parse_object(text.str());
  if (!file) return;
  if (auto* access = file->if_contains("access"); access && access->is_object()) {
    for (auto& [token, v] : access->as_object()) {
      if (!v.is_object()) continue;
      auto email = string_member(v.as_object(), "email");
      auto* expires = v.as_object().if_contains("expires");
      if (!email || !expires || !expires->is_int64()) continue;
      access_[std::string(token)] = {*email, std::chrono::system_clock::time_point(std::chrono::seconds(expires->as_int64())),
                                     generation_};
    }
  }
  if (auto* refresh = file->if_contains("refresh"); refresh && refresh->is_object()) {
    for (auto& [token, v] : refresh->as_object()) {
      if (v.is_string()) refresh_[std::string(token)] = std::string(v.as_string());
    }
  }
}

// Written whole to a temporary file and renamed over the old one: a server killed at any moment
// leaves the old set or the new one. Owner-only: the tokens are credentials.
void State::save_tokens() const {
  if (opts_.token_file.empty()) return;
  json::object access, refresh;
  for (auto& [token, i] : access_) {
    access[token] = {{"email", i.email},
                     {"expires", std::chrono::duration_cast<std::chrono::seconds>(i.expires.time_since_epoch()).count()}};
  }
  for (auto& [token, email] : refresh_) refresh[token] = email;
  std::string tmp = opts_.token_file + ".tmp";
  std::string text = json::serialize(json::object{{"access", std::move(access)}, {"refresh", std::move(refresh)}});
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ::close(fd);
  if (!written) {
    std::cerr << "heron-devserver: cannot write " << tmp << "\n";
    return;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, opts_.token_file, ec);
  if (ec) std::cerr << "heron-devserver: cannot save " << opts_.token_file << ": " << ec.message() << "\n";
}

std::string State::random_token(std::string_view prefix) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string t(prefix);
  for (int i = 0; i < 32; ++i) t += hex[rng_() & 0xf];
  return t;
}

std::pair<std::string, std::string> State::issue(const std::string& email) {
  auto access = random_token("at-");
  auto refresh = random_token("rt-");
  access_[access] = {email, std::chrono::system_clock::now() + opts_.token_ttl, generation_};
  refresh_[refresh] = email;
  save_tokens();
  return {access, refresh};
}

bool State::password_ok(const std::string& email, const std::string& password) const {
  auto it = opts_.accounts.find(email);
  return it != opts_.accounts.end() && it->second == password;
}

std::optional<std::string> State::take_refresh(const std::string& refresh_token) {
  auto it = refresh_.find(refresh_token);
  if (it == refresh_.end()) return std::nullopt;
  auto email = it->second;
  refresh_.erase(it);
  save_tokens();
  return email;
}

bool State::access_ok(const std::string& token) const {
  auto it = access_.find(token);
  return it != access_.end() && it->second.generation == generation_ &&
         std::chrono::system_clock::now() < it->second.expires;
}

std::optional<std::string> State::account_of(const std::string& token) const {
  if (!access_ok(token)) return std::nullopt;
  return access_.at(token).email;
}

void State::expire_all() { ++generation_; }

std::chrono::milliseconds SignInThrottle::wait_before_attempt(const std::string& address, Clock::time_point now) const {
  auto it = entries_.find(address);
  if (it == entries_.end() || now >= it->second.next_attempt) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(it->second.next_attempt - now);
}

void SignInThrottle::failed(const std::string& address, Clock::time_point now) {
  auto& e = entries_[address];
  e.failures = std::min(e.failures + 1, 30);
  auto pause = kFirstPause;
  for (int i = 1; i < e.failures && pause < kLongestPause; ++i) pause *= 2;
  e.next_attempt = now + std::min(pause, kLongestPause);
}

void State::set_failure(Endpoint e, CannedFailure f) {
  if (f.times <= 0) failures_.erase(e);
  else failures_[e] = std::move(f);
}

std::optional<CannedFailure> State::take_failure(Endpoint e) {
  auto it = failures_.find(e);
  if (it == failures_.end()) return std::nullopt;
  auto f = it->second;
  if (--it->second.times <= 0) failures_.erase(it);
  return f;
}

void State::set_delay(Endpoint e, CannedDelay d) {
  if (d.times <= 0) delays_.erase(e);
  else delays_[e] = d;
}

std::optional<std::chrono::milliseconds> State::take_delay(Endpoint e) {
  auto it = delays_.find(e);
  if (it == delays_.end()) return std::nullopt;
  auto d = it->second.delay;
  if (--it->second.times <= 0) delays_.erase(it);
  return d;
}

std::shared_ptr<Desktop> State::add_desktop(std::shared_ptr<Desktop> d) {
  desktops_.push_back(d);
  send_desktop_status(d->session_id);
  return d;
}

std::shared_ptr<Desktop> State::current_desktop(const std::string& session_id) const {
  for (auto it = desktops_.rbegin(); it != desktops_.rend(); ++it) {
    if ((*it)->connected && (*it)->session_id == session_id) return *it;
  }
  return nullptr;
}

bool State::pairs(const Phone& p, const Desktop& d) const {
  return p.session_id == d.session_id && (!opts_.lan || p.account == d.account);
}

std::shared_ptr<Desktop> State::desktop_for(const Phone& p) const {
  for (auto it = desktops_.rbegin(); it != desktops_.rend(); ++it) {
    if ((*it)->connected && pairs(p, **it)) return *it;
  }
  return nullptr;
}

void State::desktop_gone(const std::shared_ptr<Desktop>& d) {
  d->connected = false;
  if (d->out) d->out->close();
  send_desktop_status(d->session_id);
}

void State::desktop_frame(const std::shared_ptr<Desktop>& d, std::string_view text) {
  d->frames.emplace_back(json::string(text));
  auto msg = parse_object(text);
  if (!msg) return;
  auto type = string_member(*msg, "type");
  if (type == "desktop.subscribe") {
    if (d->subscribe.is_null()) {
      d->subscribe = *msg;
      // A phone that joined before this desktop is announced now.
      for (auto& p : phones_) {
        if (!pairs(*p, *d)) continue;
        post(*d->out, {Outgoing::Kind::Text,
                       json::serialize(json::object{{"type", "session.start"},
                                                    {"sessionId", d->session_id},
                                                    {"mobileHostname", p->hostname}})});
        break;
      }
    }
  } else if (type == "desktop.ack") {
    d->acks.emplace_back(*msg);
    if (auto id = string_member(*msg, "opId")) {
      if (auto it = waiters_.find(*id); it != waiters_.end()) {
        it->second->ack = *msg;
        it->second->timer.cancel();
        waiters_.erase(it);
      }
    }
    send_to_phones(*d, std::string(text));
  }
}

void State::add_phone(std::shared_ptr<Phone> p) {
  phones_.push_back(p);
  auto d = desktop_for(*p);
  post(*p->out, {Outgoing::Kind::Text,
                 json::serialize(json::object{{"type", "desktop.status"}, {"connected", d != nullptr}})});
  if (d && !d->subscribe.is_null()) {
    post(*d->out, {Outgoing::Kind::Text, json::serialize(json::object{{"type", "session.start"},
                                                                      {"sessionId", p->session_id},
                                                                      {"mobileHostname", p->hostname}})});
  }
}

void State::phone_gone(const std::shared_ptr<Phone>& p) {
  std::erase(phones_, p);
  if (p->out) p->out->close();
  auto d = desktop_for(*p);
  if (!d) return;
  for (auto& other : phones_) {
    if (pairs(*other, *d)) return;
  }
  post(*d->out, {Outgoing::Kind::Text, R"({"type":"session.end"})"});
}

void State::phone_frame(const std::shared_ptr<Phone>& p, std::string_view text) {
  auto msg = parse_object(text);
  if (!msg || string_member(*msg, "type") != "op" || !msg->contains("op")) {
    post(*p->out, {Outgoing::Kind::Text, R"({"type":"error","message":"expected {\"type\":\"op\",\"op\":{…}}"})"});
    return;
  }
  auto d = desktop_for(*p);
  if (!d) {
    post(*p->out, {Outgoing::Kind::Text, R"({"type":"error","message":"no desktop in this session"})"});
    return;
  }
  send_op(*d, msg->at("op"), string_member(*msg, "opId"));
}

std::string State::send_op(Desktop& d, const json::value& op, std::optional<std::string> op_id) {
  std::string id = op_id ? *op_id : "dev-" + std::to_string(next_op_++);
  post(*d.out, {Outgoing::Kind::Text, json::serialize(json::object{{"type", "op"}, {"opId", id}, {"op", op}})});
  return id;
}

void State::send_to_phones(const Desktop& d, const std::string& text) {
  for (auto& p : phones_) {
    if (pairs(*p, d)) post(*p->out, {Outgoing::Kind::Text, text});
  }
}

void State::send_desktop_status(const std::string& session_id) {
  for (auto& p : phones_) {
    if (p->session_id != session_id) continue;
    bool connected = desktop_for(*p) != nullptr;
    post(*p->out, {Outgoing::Kind::Text,
                   json::serialize(json::object{{"type", "desktop.status"}, {"connected", connected}})});
  }
}

json::object State::to_json() const {
  json::array desktops;
  for (auto& d : desktops_) desktops.emplace_back(d->to_json());
  return {{"desktops", std::move(desktops)}, {"requests", requests_}};
}

}  // namespace heron::devserver
