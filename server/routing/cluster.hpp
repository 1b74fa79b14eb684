// Routing across several instances through Redis. Every group (account + session) has one home:
// the instance whose Hub holds the group, claimed in Redis by the first instance that needs it and
// taken over when that instance dies. Connections on other instances are represented in the home's
// Hub by stand-ins whose frames travel over the instances' Redis channels, so a phone and its
// desktop exchange exactly the messages they would on one instance. Runs on the network thread.
//
// In Redis: heron:alive:ID (each instance, expiring, refreshed every second), heron:home:ACCOUNT:SESSION
// (the group's home instance) and one channel per instance, heron:to:ID, carrying join, text and
// leave from a connection's instance to the home, and frames from the home back.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hub.hpp"
#include "routing/redis_client.hpp"

namespace heron::server {

class Cluster {
 public:
  Cluster(asio::any_io_executor ex, Hub& hub, const std::string& redis_url, bool verbose);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  void start();
  // Connected to Redis and listening on this instance's channel: WebSocket connections are taken.
  bool ready() const { return ready_; }
  const std::string& instance() const { return id_; }

  using GroupKey = std::pair<std::int64_t, std::string>;  // account, session id

  // The group's home: the instance named in Redis while it is alive, else this one, which takes it.
  // `done` gets its id, or nullopt when Redis did not answer.
  void claim(const GroupKey& g, std::function<void(std::optional<std::string>)> done);

  // This instance's own WebSocket connections, in place of the Hub's entry points. A connection
  // joins with its group's home found (claim) before its upgrade was accepted, so that it is in
  // its group from its first frame, as on one instance.
  void joined(const std::shared_ptr<Peer>& p, const std::string& home);
  void text(const std::shared_ptr<Peer>& p, std::string_view text);
  void left(const std::shared_ptr<Peer>& p);

  // Connections this instance holds itself (not the stand-ins of other instances').
  std::size_t desktop_count() const;
  std::vector<DesktopEntry> desktops_of(std::int64_t account_id) const;
  std::size_t phone_count() const;

  // Stops claiming groups and tells Redis this instance is gone (shutting down).
  void stop();

 private:
  struct Member;
  struct StandIn;

  void up();
  void down();
  void heartbeat();
  void check_instances();
  void on_message(std::string_view payload);

  void resolve(Member& m);
  void attach(Member& m);
  void forward_text(Member& m, const std::string& text);
  void publish(const std::string& instance, std::string payload, std::function<void(bool delivered)> done = nullptr);
  // An instance that stopped answering: its stand-ins here leave, and connections here whose group
  // it held find a new home.
  void instance_gone(const std::string& instance);
  void deliver_out(const json::object& msg);
  void standin_join(const json::object& msg);
  void standin_text(const json::object& msg);
  void standin_leave(const std::string& key);
  void count_home(const GroupKey& g, int delta);

  asio::any_io_executor ex_;
  Hub& hub_;
  bool verbose_;
  std::string id_;
  bool ready_ = false, stopped_ = false, subscribed_ = false, alive_set_ = false;
  asio::steady_timer heartbeat_timer_, check_timer_;
  std::uint64_t next_key_ = 1, next_op_ = 1;
  int beats_ = 0;
  std::map<Peer*, std::unique_ptr<Member>> members_;  // this instance's connections
  std::map<std::string, Member*> members_by_key_;
  std::map<std::string, StandIn> standins_;  // by the connection's key
  std::map<GroupKey, int> homed_;           // groups this instance is home of, and how many peers each
  std::size_t desktops_ = 0, phones_ = 0;
  // Last, so that they go first: closing them answers their pending commands, whose handlers use
  // the members above.
  RedisClient commands_, subscriber_;
};

}  // namespace heron::server
