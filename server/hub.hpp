// The relay's routing in one process: which desktops and phones are connected, grouped by account
// and session; a phone's operations go to its group's desktop, the desktop's acknowledgements to
// the group's phones. Nothing crosses accounts. Runs on the server's one network thread, so
// nothing here is locked.
#pragma once

#include <boost/asio/experimental/channel.hpp>
#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "storage/store.hpp"

namespace heron::server {

namespace asio = boost::asio;
namespace json = boost::json;
using error_code = boost::system::error_code;

// One thing to do on a WebSocket connection, in order with the others.
struct Outgoing {
  enum class Kind : std::uint8_t { Text, Ping, Close, CloseHangUp, Drop };
  Kind kind;
  std::string data;  // the text frame or the ping payload
};
using OutChannel = asio::experimental::channel<void(error_code, Outgoing)>;

// Queues a frame without waiting; a full or closed channel drops it.
void post(OutChannel& ch, Outgoing o);

// What the development mode keeps of a desktop connection for its test scripting.
struct DesktopRecord {
  json::value hostname = nullptr, os = nullptr;
  std::uint16_t remote_port = 0;
  json::value subscribe = nullptr;  // the first "desktop.subscribe", null until one came
  json::array acks, frames, pongs, upgrade_headers;
};

struct Peer {
  TokenOwner owner;  // account, device and role
  std::string session_id;
  json::value hostname = nullptr;  // string or null, from the connection's query
  std::shared_ptr<OutChannel> out;
  bool connected = true;
  bool subscribed = false;                   // desktops: sent "desktop.subscribe"
  std::set<std::string> unacknowledged;      // desktops: op ids sent and not yet acknowledged
  std::shared_ptr<DesktopRecord> record;     // desktops, in the development mode only
};

// A desktop the account can reach: its session id and host name (string or null).
struct DesktopEntry {
  std::string session_id;
  json::value hostname = nullptr;
};

class Hub {
 public:
  // `keep_records`: remember every desktop and what it sent (the development mode's /dev/state).
  explicit Hub(bool keep_records) : keep_records_(keep_records) {}

  void desktop_joined(const std::shared_ptr<Peer>& d);
  void desktop_left(const std::shared_ptr<Peer>& d);
  void desktop_text(const std::shared_ptr<Peer>& d, std::string_view text);
  void phone_joined(const std::shared_ptr<Peer>& p);
  void phone_left(const std::shared_ptr<Peer>& p);
  void phone_text(const std::shared_ptr<Peer>& p, std::string_view text);

  // Sends {"type":"op","opId":…,"op":…} to the desktop; returns the op id used (made up when none
  // is given).
  std::string send_op(Peer& desktop, const json::value& op, std::optional<std::string> op_id);

  // Called with every acknowledgement a desktop sends (the development mode's /dev/op waits on it).
  std::function<void(const json::object& ack)> on_ack;

  // The devices connected now, and an end to the connections of those that were revoked.
  std::set<std::int64_t> connected_devices() const;
  void disconnect(const std::set<std::int64_t>& device_ids);
  // A close frame to every connection (shutting down).
  void close_all();
  std::size_t desktop_count() const { return desktops_; }
  // The account's sessions with a desktop connected, by session id; each one's current desktop.
  std::vector<DesktopEntry> desktops_of(std::int64_t account_id) const;
  std::size_t phone_count() const { return phones_; }

  // Development mode: the desktop of a session that connected last and is still connected, whatever
  // its account; and every desktop that ever connected, oldest first.
  std::shared_ptr<Peer> latest_desktop(const std::string& session_id) const;
  json::array desktop_records() const;

 private:
  using GroupKey = std::pair<std::int64_t, std::string>;  // account, session id
  struct Group {
    std::vector<std::shared_ptr<Peer>> desktops;  // in the order they connected
    std::vector<std::shared_ptr<Peer>> phones;
  };
  static GroupKey key_of(const Peer& p) { return {p.owner.account_id, p.session_id}; }
  // The group's desktop: the one that connected last.
  static Peer* current_desktop(const Group& g);
  void send_desktop_status(const Group& g);
  void drop_group_if_empty(const GroupKey& k);

  bool keep_records_;
  std::map<GroupKey, Group> groups_;
  std::vector<std::shared_ptr<Peer>> recorded_;  // development mode
  std::size_t desktops_ = 0, phones_ = 0;
  std::uint64_t next_op_ = 1;
};

}  // namespace heron::server
