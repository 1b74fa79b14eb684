/*
 * Keeps desktops and phones in groups keyed by account and session id, and turns their connection
 * events into queued frames. The join, leave and text handlers update the group map, the counters
 * and each desktop's unacknowledged op ids. A group appears on its first lookup and is erased once
 * both of its lists are empty. A phone's op goes to the group's last-joined desktop. A desktop's
 * acknowledgement goes to every phone, and to on_ack when that is set.
 */
#include "hub.hpp"

#include <algorithm>

namespace heron::server {
namespace {

// Measured in bytes of the opId string; a longer one makes the whole op malformed.
constexpr std::size_t kLongestOpId = 200;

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

std::string session_start(const Peer& phone) {
  return json::serialize(
      json::object{{"type", "session.start"}, {"sessionId", phone.session_id}, {"mobileHostname", phone.hostname}});
}

// The opId is added only when the error concerns one operation.
void send_error(Peer& p, std::string_view message, std::optional<std::string> op_id = std::nullopt) {
  json::object e{{"type", "error"}, {"message", message}};
  if (op_id) e["opId"] = *op_id;
  post(*p.out, {Outgoing::Kind::Text, json::serialize(e)});
}

}  // namespace

void post(OutChannel& ch, Outgoing o) { ch.try_send(error_code{}, std::move(o)); }

Peer* Hub::current_desktop(const Group& g) { return g.desktops.empty() ? nullptr : g.desktops.back().get(); }

// "connected" stays true while any desktop remains in the group, even after the current one has
// left.
void Hub::send_desktop_status(const Group& g) {
  auto text = json::serialize(json::object{{"type", "desktop.status"}, {"connected", !g.desktops.empty()}});
  for (auto& p : g.phones) post(*p->out, {Outgoing::Kind::Text, text});
}

// Needed because the join, leave and text handlers look groups up with operator[], which creates
// missing entries.
void Hub::drop_group_if_empty(const GroupKey& k) {
  auto it = groups_.find(k);
  if (it != groups_.end() && it->second.desktops.empty() && it->second.phones.empty()) groups_.erase(it);
}

void Hub::desktop_joined(const std::shared_ptr<Peer>& d) {
  auto& g = groups_[key_of(*d)];
  g.desktops.push_back(d);
  ++desktops_;
  // Only desktops with a record are kept, so every entry of recorded_ has one, which
  // desktop_records dereferences; entries are never removed.
  if (keep_records_ && d->record) recorded_.push_back(d);
  send_desktop_status(g);
}

// The order matters. Clearing connected hides the desktop from latest_desktop, and closing the
// channel ends its queue. The per-op errors reach the phones before the new status, and the group
// is erased last, if it is now empty.
void Hub::desktop_left(const std::shared_ptr<Peer>& d) {
  d->connected = false;
  d->out->close();
  --desktops_;
  auto k = key_of(*d);
  auto& g = groups_[k];
  std::erase(g.desktops, d);
  // The phones learn that what they sent will not be acknowledged.
  for (auto& id : d->unacknowledged) {
    // Every phone of the group gets each error, including phones that did not send that operation.
    for (auto& p : g.phones) send_error(*p, "the desktop went away before acknowledging this operation", id);
  }
  d->unacknowledged.clear();
  send_desktop_status(g);
  drop_group_if_empty(k);
}

void Hub::desktop_text(const std::shared_ptr<Peer>& d, std::string_view text) {
  // Every frame is recorded raw before parsing, so frames that are not JSON objects still show in
  // /dev/state; apart from that, they and unknown types are ignored.
  if (d->record) d->record->frames.emplace_back(json::string(text));
  auto msg = parse_object(text);
  if (!msg) return;
  auto type = string_member(*msg, "type");
  auto& g = groups_[key_of(*d)];
  if (type == "desktop.subscribe") {
    // Only the first subscribe counts; a repeat neither announces the phone again nor overwrites
    // the recorded subscribe.
    if (d->subscribed) return;
    d->subscribed = true;
    if (d->record) d->record->subscribe = *msg;
    // A phone that joined before this desktop is announced now.
    if (!g.phones.empty()) post(*d->out, {Outgoing::Kind::Text, session_start(*g.phones.front())});
  } else if (type == "desktop.ack") {
    if (d->record) d->record->acks.emplace_back(*msg);
    // An ack from any desktop of the group clears its id from that desktop's set. The original
    // text, not a re-serialization, then goes to every phone.
    if (auto id = string_member(*msg, "opId")) d->unacknowledged.erase(*id);
    if (on_ack) on_ack(*msg);
    auto forwarded = std::string(text);
    for (auto& p : g.phones) post(*p->out, {Outgoing::Kind::Text, forwarded});
  }
}

void Hub::phone_joined(const std::shared_ptr<Peer>& p) {
  auto& g = groups_[key_of(*p)];
  g.phones.push_back(p);
  ++phones_;
  post(*p->out, {Outgoing::Kind::Text,
                 json::serialize(json::object{{"type", "desktop.status"}, {"connected", !g.desktops.empty()}})});
  // The current desktop learns of the phone only once it has subscribed; otherwise its later
  // subscribe announces the group's first phone.
  if (auto* d = current_desktop(g); d && d->subscribed) post(*d->out, {Outgoing::Kind::Text, session_start(*p)});
}

void Hub::phone_left(const std::shared_ptr<Peer>& p) {
  p->connected = false;
  p->out->close();
  --phones_;
  auto k = key_of(*p);
  auto& g = groups_[k];
  std::erase(g.phones, p);
  // "session.end" reaches only the current desktop, and only when the last phone has left.
  if (g.phones.empty()) {
    if (auto* d = current_desktop(g)) post(*d->out, {Outgoing::Kind::Text, R"({"type":"session.end"})"});
  }
  drop_group_if_empty(k);
}

// Requires "type" "op", an object "op", and an opId that, if present, is a string of at most
// kLongestOpId bytes. {"type":"op","op":{},"opId":7} is refused, with no opId in the error. When
// there is no desktop, the error echoes the opId.
void Hub::phone_text(const std::shared_ptr<Peer>& p, std::string_view text) {
  auto msg = parse_object(text);
  auto* op = msg ? msg->if_contains("op") : nullptr;
  auto* op_id = msg ? msg->if_contains("opId") : nullptr;
  bool well_formed = op && op->is_object() && string_member(*msg, "type") == "op" &&
                     (!op_id || (op_id->is_string() && op_id->as_string().size() <= kLongestOpId));
  if (!well_formed) {
    send_error(*p, R"(expected {"type":"op","op":{…}} with an optional "opId" string)");
    return;
  }
  auto* d = current_desktop(groups_[key_of(*p)]);
  if (!d) {
    send_error(*p, "no desktop in this session",
               op_id ? std::optional<std::string>(op_id->as_string()) : std::nullopt);
    return;
  }
  auto id = send_op(*d, *op, op_id ? std::optional<std::string>(op_id->as_string()) : std::nullopt);
  // Tracked so that desktop_left can tell the phones; ops that /dev/op sends through send_op are
  // not tracked. A repeated opId takes one set entry.
  d->unacknowledged.insert(id);
}

std::string Hub::send_op(Peer& desktop, const json::value& op, std::optional<std::string> op_id) {
  // Made-up ids count up per Hub from 1, as "dev-1", "dev-2"; a given id is used unchanged.
  std::string id = op_id ? *op_id : "dev-" + std::to_string(next_op_++);
  post(*desktop.out,
       {Outgoing::Kind::Text, json::serialize(json::object{{"type", "op"}, {"opId", id}, {"op", op}})});
  return id;
}

std::set<std::int64_t> Hub::connected_devices() const {
  std::set<std::int64_t> out;
  for (auto& [k, g] : groups_) {
    for (auto& d : g.desktops) out.insert(d->owner.device_id);
    for (auto& p : g.phones) out.insert(p->owner.device_id);
  }
  return out;
}

void Hub::disconnect(const std::set<std::int64_t>& device_ids) {
  for (auto& [k, g] : groups_) {
    for (auto* list : {&g.desktops, &g.phones}) {
      for (auto& peer : *list) {
        // Only a Close frame is queued; the peer stays in its group until its connection ends and
        // its leave handler runs.
        if (device_ids.contains(peer->owner.device_id)) post(*peer->out, {Outgoing::Kind::Close, {}});
      }
    }
  }
}

void Hub::close_all() {
  for (auto& [k, g] : groups_) {
    for (auto* list : {&g.desktops, &g.phones}) {
      for (auto& peer : *list) post(*peer->out, {Outgoing::Kind::Close, {}});
    }
  }
}

std::vector<DesktopEntry> Hub::desktops_of(std::int64_t account_id) const {
  std::vector<DesktopEntry> out;
  // The empty session id sorts first, so lower_bound lands on the account's first group; a session
  // with only phones adds nothing.
  for (auto it = groups_.lower_bound({account_id, std::string()}); it != groups_.end() && it->first.first == account_id; ++it) {
    if (auto* d = current_desktop(it->second)) out.push_back({d->session_id, d->hostname});
  }
  return out;
}

std::shared_ptr<Peer> Hub::latest_desktop(const std::string& session_id) const {
  // Newest first; recorded_ is filled only when records are kept, so outside the development mode
  // nothing is found.
  for (auto it = recorded_.rbegin(); it != recorded_.rend(); ++it) {
    if ((*it)->connected && (*it)->session_id == session_id) return *it;
  }
  return nullptr;
}

json::array Hub::desktop_records() const {
  json::array out;
  for (auto& d : recorded_) {
    auto& r = *d->record;
    out.emplace_back(json::object{{"sessionId", d->session_id},
                                  {"hostname", r.hostname},
                                  {"os", r.os},
                                  {"connected", d->connected},
                                  {"subscribe", r.subscribe},
                                  {"acks", r.acks},
                                  {"frames", r.frames},
                                  {"pongs", r.pongs},
                                  {"upgradeHeaders", r.upgrade_headers},
                                  {"remotePort", r.remote_port}});
  }
  return out;
}

}  // namespace heron::server
