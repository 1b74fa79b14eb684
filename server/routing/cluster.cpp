#include "routing/cluster.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "crypto.hpp"
#include "log.hpp"

namespace heron::server {
namespace {

constexpr auto kHeartbeatEvery = std::chrono::milliseconds(1000);
constexpr auto kCheckEvery = std::chrono::milliseconds(1000);
// An instance whose alive key is gone (no heartbeat for this long), or whose channel has no
// subscriber (its process ended), is dead; its groups go to whoever needs them next.
constexpr auto kAliveTtl = std::chrono::milliseconds(3000);
// A group's home key outlives its last use by this much; homes refresh the keys of their groups.
constexpr auto kHomeTtl = std::chrono::hours(1);
constexpr int kHomeRefreshBeats = 600;
constexpr std::size_t kOutCapacity = 1024;
constexpr std::size_t kLongestOpId = 200;
constexpr std::string_view kHomeWentAway =
    "the server instance holding this session went away before acknowledging this operation";

// KEYS[1] the group's home key, ARGV[1] this instance, ARGV[2] the key's lifetime in ms. The
// current home if it is alive, else this instance, which becomes it.
constexpr const char* kClaimScript = R"lua(
local home = redis.call('GET', KEYS[1])
if home and home ~= ARGV[1] and redis.call('EXISTS', 'heron:alive:' .. home) == 1
   and redis.call('PUBSUB', 'NUMSUB', 'heron:to:' .. home)[2] > 0 then
  redis.call('PEXPIRE', KEYS[1], ARGV[2])
  return home
end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
return ARGV[1]
)lua";

// ARGV: instance ids. Those that are dead.
constexpr const char* kDeadScript = R"lua(
local dead = {}
for _, id in ipairs(ARGV) do
  if redis.call('EXISTS', 'heron:alive:' .. id) == 0 or redis.call('PUBSUB', 'NUMSUB', 'heron:to:' .. id)[2] == 0 then
    table.insert(dead, id)
  end
end
return dead
)lua";

std::string alive_key(const std::string& id) { return "heron:alive:" + id; }
std::string channel_of(const std::string& id) { return "heron:to:" + id; }
std::string home_key(const std::pair<std::int64_t, std::string>& g) {
  return "heron:home:" + std::to_string(g.first) + ":" + g.second;
}
std::string ms(std::chrono::milliseconds d) { return std::to_string(d.count()); }

std::optional<json::object> parse_object(std::string_view text) {
  error_code ec;
  auto v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

std::string string_of(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::int64_t int_of(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_int64() ? v->as_int64() : 0;
}

// Carries a stand-in's frames, as the home's Hub queues them, to the instance that holds the real
// connection.
asio::awaitable<void> drain(std::shared_ptr<OutChannel> out, std::function<void(Outgoing)> send) {
  for (;;) {
    auto [ec, o] = co_await out->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    send(std::move(o));
  }
}

}  // namespace

struct Cluster::Member {
  std::shared_ptr<Peer> peer;
  std::string key;  // "INSTANCE/N": names the connection across instances
  GroupKey group;
  bool desktop = false;
  std::string home;        // the group's home; empty while it is being looked up
  std::uint64_t epoch = 0;  // each look-up's number: the answer to an older one is ignored
  std::vector<std::string> queued;  // frames that came while the home was looked up
  bool subscribed = false;          // desktops: sent "desktop.subscribe" (a new home must know)
  std::set<std::string> pending;    // phones with a home elsewhere: op ids sent and not yet answered
};

struct Cluster::StandIn {
  std::shared_ptr<Peer> peer;
  std::string instance;
  GroupKey group;
};

Cluster::Cluster(asio::any_io_executor ex, Hub& hub, const std::string& redis_url, bool verbose)
    : ex_(ex),
      hub_(hub),
      verbose_(verbose),
      id_(new_token().substr(0, 16)),
      heartbeat_timer_(ex),
      check_timer_(ex),
      commands_(ex, redis_url),
      subscriber_(ex, redis_url) {}

Cluster::~Cluster() = default;

void Cluster::start() {
  // The first beat as soon as Redis answers: the instance is ready once it has been announced.
  commands_.on_up = [this] {
    commands_.command({"SET", alive_key(id_), "1", "PX", ms(kAliveTtl)}, [this](RedisReply r) {
      if (r && !alive_set_) {
        alive_set_ = true;
        up();
      }
    });
  };
  commands_.on_down = [this] { down(); };
  subscriber_.on_up = [this] {
    subscriber_.subscribe(channel_of(id_), [this](std::string_view payload) { on_message(payload); });
  };
  subscriber_.on_subscribed = [this] {
    subscribed_ = true;
    up();
  };
  subscriber_.on_down = [this] { down(); };
  commands_.start();
  subscriber_.start();
  heartbeat();

  check_timer_.expires_after(kCheckEvery);
  check_timer_.async_wait([this](error_code ec) {
    if (!ec) check_instances();
  });
}

void Cluster::up() {
  const bool now = commands_.connected() && subscriber_.connected() && subscribed_ && alive_set_ && !stopped_;
  if (now && !ready_) log_info("routing.ready", "instance " + id_ + ", through Redis");
  ready_ = now;
}

void Cluster::down() {
  if (!subscriber_.connected()) subscribed_ = false;
  if (!commands_.connected()) alive_set_ = false;
  const bool was = ready_;
  ready_ = false;
  // Both connections usually go together: the second loss finds nothing left to do.
  if (!was) return;
  log_warn("routing.redis_lost",
           "the connection to Redis was lost: every connection here is closed, and new ones are refused "
           "until it is back");
  // Without Redis nothing here can tell which instance holds which group: the stand-ins of other
  // instances' connections leave (their phones learn of operations in flight), and this instance's
  // own connections are closed, so that clients come back, through the load balancer, once Redis is.
  std::vector<std::string> keys;
  for (auto& [k, s] : standins_) keys.push_back(k);
  for (auto& k : keys) standin_leave(k);
  for (auto& [raw, m] : members_) {
    for (auto& id : m->pending) {
      post(*m->peer->out, {Outgoing::Kind::Text, json::serialize(json::object{
                                                     {"type", "error"}, {"message", kHomeWentAway}, {"opId", id}})});
    }
    m->pending.clear();
    post(*m->peer->out, {Outgoing::Kind::Close, {}});
  }
}

void Cluster::heartbeat() {
  heartbeat_timer_.expires_after(kHeartbeatEvery);
  heartbeat_timer_.async_wait([this](error_code ec) {
    if (!ec) heartbeat();
  });
  if (stopped_ || !commands_.connected()) return;
  commands_.command({"SET", alive_key(id_), "1", "PX", ms(kAliveTtl)}, [this](RedisReply r) {
    if (!r) return;
    if (!alive_set_) {
      alive_set_ = true;
      up();
    }
  });
  if (++beats_ % kHomeRefreshBeats == 0) {
    for (auto& [g, n] : homed_) {
      commands_.command({"PEXPIRE", home_key(g), ms(kHomeTtl)}, [](RedisReply) {});
    }
  }
}

void Cluster::check_instances() {
  std::set<std::string> others;
  for (auto& [raw, m] : members_) {
    if (!m->home.empty() && m->home != id_) others.insert(m->home);
  }
  for (auto& [k, s] : standins_) others.insert(s.instance);
  if (!others.empty() && commands_.connected()) {
    std::vector<std::string> args{"EVAL", kDeadScript, "0"};
    args.insert(args.end(), others.begin(), others.end());
    commands_.command(args, [this](RedisReply r) {
      if (!r || r->kind != RedisValue::Kind::Array) return;
      for (auto& dead : r->items) instance_gone(dead.text);
    });
  }
  check_timer_.expires_after(kCheckEvery);
  check_timer_.async_wait([this](error_code ec) {
    if (!ec) check_instances();
  });
}

void Cluster::stop() {
  stopped_ = true;
  ready_ = false;
  commands_.command({"DEL", alive_key(id_)}, [](RedisReply) {});
}

std::size_t Cluster::desktop_count() const { return desktops_; }
std::size_t Cluster::phone_count() const { return phones_; }

std::vector<DesktopEntry> Cluster::desktops_of(std::int64_t account_id) const {
  std::vector<DesktopEntry> out;
  for (auto& [peer, m] : members_) {
    if (m->desktop && m->group.first == account_id) out.push_back({m->group.second, m->peer->hostname});
  }
  return out;
}

void Cluster::claim(const GroupKey& g, std::function<void(std::optional<std::string>)> done) {
  commands_.command({"EVAL", kClaimScript, "1", home_key(g), id_, ms(kHomeTtl)}, [done = std::move(done)](RedisReply r) {
    if (!r || r->kind != RedisValue::Kind::Text) {
      log_warn("routing.claim_failed", r ? "unexpected answer" : r.error());
      done(std::nullopt);
      return;
    }
    done(r->text);
  });
}

void Cluster::joined(const std::shared_ptr<Peer>& p, const std::string& home) {
  auto m = std::make_unique<Member>();
  m->peer = p;
  m->key = id_ + "/" + std::to_string(next_key_++);
  m->group = {p->owner.account_id, p->session_id};
  m->desktop = p->owner.kind == DeviceKind::Desktop;
  ++(m->desktop ? desktops_ : phones_);
  auto& ref = *m;
  members_by_key_[m->key] = m.get();
  members_[p.get()] = std::move(m);
  ref.home = home;
  attach(ref);
}

void Cluster::resolve(Member& m) {
  m.home.clear();
  const auto epoch = ++m.epoch;
  Peer* raw = m.peer.get();
  claim(m.group, [this, raw, epoch](std::optional<std::string> home) {
    auto it = members_.find(raw);
    if (it == members_.end() || it->second->epoch != epoch) return;
    auto& member = *it->second;
    if (!home) {
      post(*member.peer->out, {Outgoing::Kind::Close, {}});
      return;
    }
    member.home = *home;
    attach(member);
  });
}

void Cluster::attach(Member& m) {
  auto queued = std::move(m.queued);
  m.queued.clear();
  if (m.home == id_) {
    m.peer->subscribed = m.subscribed;
    count_home(m.group, +1);
    if (m.desktop) hub_.desktop_joined(m.peer);
    else hub_.phone_joined(m.peer);
    for (auto& t : queued) {
      if (m.desktop) hub_.desktop_text(m.peer, t);
      else hub_.phone_text(m.peer, t);
    }
    return;
  }
  if (verbose_) log_info("routing.remote_home", "connection " + m.key + " joins its group on instance " + m.home);
  json::object join{{"k", "join"},
                    {"c", m.key},
                    {"i", id_},
                    {"r", m.desktop ? "desktop" : "phone"},
                    {"a", m.peer->owner.account_id},
                    {"d", m.peer->owner.device_id},
                    {"s", m.peer->session_id},
                    {"h", m.peer->hostname},
                    {"sub", m.subscribed}};
  const auto home = m.home;
  publish(home, json::serialize(join), [this, home](bool delivered) {
    if (!delivered) instance_gone(home);
  });
  for (auto& t : queued) forward_text(m, t);
}

void Cluster::forward_text(Member& m, const std::string& text) {
  std::string frame = text;
  if (auto msg = parse_object(text)) {
    auto type = string_of(*msg, "type");
    if (m.desktop && type == "desktop.subscribe") m.subscribed = true;
    if (!m.desktop && type == "op") {
      // The op id is what an error can name if the home goes away with the operation: one is made
      // up here when the phone gave none, as the home would have.
      auto* id = msg->if_contains("opId");
      if (!id) {
        (*msg)["opId"] = "dev-" + id_.substr(0, 6) + "-" + std::to_string(next_op_++);
        frame = json::serialize(*msg);
        id = msg->if_contains("opId");
      }
      if (id->is_string() && id->as_string().size() <= kLongestOpId) m.pending.insert(std::string(id->as_string()));
    }
  }
  const auto home = m.home;
  publish(home, json::serialize(json::object{{"k", "text"}, {"c", m.key}, {"t", frame}}), [this, home](bool delivered) {
    if (!delivered) instance_gone(home);
  });
}

void Cluster::text(const std::shared_ptr<Peer>& p, std::string_view text) {
  auto it = members_.find(p.get());
  if (it == members_.end()) return;
  auto& m = *it->second;
  if (m.home.empty()) {
    m.queued.emplace_back(text);
  } else if (m.home == id_) {
    if (m.desktop) hub_.desktop_text(p, text);
    else hub_.phone_text(p, text);
  } else {
    forward_text(m, std::string(text));
  }
}

void Cluster::left(const std::shared_ptr<Peer>& p) {
  auto it = members_.find(p.get());
  if (it == members_.end()) return;
  auto& m = *it->second;
  --(m.desktop ? desktops_ : phones_);
  if (m.home == id_) {
    count_home(m.group, -1);
    if (m.desktop) hub_.desktop_left(p);
    else hub_.phone_left(p);
  } else {
    if (!m.home.empty()) publish(m.home, json::serialize(json::object{{"k", "leave"}, {"c", m.key}}));
    p->connected = false;
    p->out->close();
  }
  members_by_key_.erase(m.key);
  members_.erase(it);
}

void Cluster::publish(const std::string& instance, std::string payload, std::function<void(bool)> done) {
  commands_.command({"PUBLISH", channel_of(instance), std::move(payload)}, [done = std::move(done)](RedisReply r) {
    // Redis counts the subscribers that got it: none means the instance is gone. A lost Redis
    // connection is handled as a whole (down()).
    if (done && r) done(r->integer > 0);
  });
}

void Cluster::instance_gone(const std::string& instance) {
  if (instance.empty() || instance == id_) return;
  std::vector<std::string> keys;
  for (auto& [k, s] : standins_) {
    if (s.instance == instance) keys.push_back(k);
  }
  for (auto& k : keys) standin_leave(k);
  std::vector<Member*> moved;
  for (auto& [raw, m] : members_) {
    if (m->home == instance) moved.push_back(m.get());
  }
  if (!keys.empty() || !moved.empty()) {
    log_warn("routing.instance_gone", "instance " + instance + " stopped answering; " + std::to_string(keys.size()) +
                                          " of its connections left, " + std::to_string(moved.size()) +
                                          " connections here look for a new home for their group");
  }
  for (auto* m : moved) {
    // What went to the old home may or may not have been carried out; it is never sent again.
    for (auto& id : m->pending) {
      post(*m->peer->out, {Outgoing::Kind::Text, json::serialize(json::object{
                                                     {"type", "error"}, {"message", kHomeWentAway}, {"opId", id}})});
    }
    m->pending.clear();
    resolve(*m);
  }
}

void Cluster::on_message(std::string_view payload) {
  auto msg = parse_object(payload);
  if (!msg) return;
  auto kind = string_of(*msg, "k");
  if (kind == "out") deliver_out(*msg);
  else if (kind == "join") standin_join(*msg);
  else if (kind == "text") standin_text(*msg);
  else if (kind == "leave") standin_leave(string_of(*msg, "c"));
}

void Cluster::deliver_out(const json::object& msg) {
  auto it = members_by_key_.find(string_of(msg, "c"));
  if (it == members_by_key_.end()) return;
  auto& m = *it->second;
  // Frames of a home this connection has left behind are stale.
  if (m.home != string_of(msg, "i")) return;
  auto kind = static_cast<Outgoing::Kind>(int_of(msg, "o"));
  auto data = string_of(msg, "d");
  if (!m.pending.empty() && kind == Outgoing::Kind::Text) {
    if (auto frame = parse_object(data)) {
      auto type = string_of(*frame, "type");
      if (type == "desktop.ack" || type == "error") m.pending.erase(string_of(*frame, "opId"));
    }
  }
  post(*m.peer->out, {kind, std::move(data)});
}

void Cluster::standin_join(const json::object& msg) {
  auto key = string_of(msg, "c");
  auto instance = string_of(msg, "i");
  if (key.empty() || instance.empty() || standins_.contains(key)) return;
  auto peer = std::make_shared<Peer>();
  const bool desktop = string_of(msg, "r") == "desktop";
  peer->owner = TokenOwner{int_of(msg, "a"), {}, int_of(msg, "d"), desktop ? DeviceKind::Desktop : DeviceKind::Phone};
  peer->session_id = string_of(msg, "s");
  if (auto* h = msg.if_contains("h")) peer->hostname = *h;
  if (auto* sub = msg.if_contains("sub"); sub && sub->is_bool()) peer->subscribed = sub->as_bool();
  peer->out = std::make_shared<OutChannel>(ex_, kOutCapacity);
  GroupKey group{peer->owner.account_id, peer->session_id};
  standins_[key] = StandIn{peer, instance, group};
  count_home(group, +1);
  auto send = [this, instance, key](Outgoing o) {
    publish(instance, json::serialize(json::object{
                          {"k", "out"}, {"c", key}, {"i", id_}, {"o", static_cast<int>(o.kind)}, {"d", o.data}}));
  };
  asio::co_spawn(ex_, drain(peer->out, send), asio::detached);
  if (desktop) hub_.desktop_joined(peer);
  else hub_.phone_joined(peer);
}

void Cluster::standin_text(const json::object& msg) {
  auto it = standins_.find(string_of(msg, "c"));
  if (it == standins_.end()) return;
  auto peer = it->second.peer;
  auto text = string_of(msg, "t");
  if (peer->owner.kind == DeviceKind::Desktop) hub_.desktop_text(peer, text);
  else hub_.phone_text(peer, text);
}

void Cluster::standin_leave(const std::string& key) {
  auto it = standins_.find(key);
  if (it == standins_.end()) return;
  auto s = std::move(it->second);
  standins_.erase(it);
  count_home(s.group, -1);
  if (s.peer->owner.kind == DeviceKind::Desktop) hub_.desktop_left(s.peer);
  else hub_.phone_left(s.peer);
}

void Cluster::count_home(const GroupKey& g, int delta) {
  auto& n = homed_[g];
  n += delta;
  if (n <= 0) homed_.erase(g);
}

}  // namespace heron::server
