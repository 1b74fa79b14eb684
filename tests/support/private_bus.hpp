// A D-Bus bus of a test's own, run by dbus-daemon for the life of the object: it stands in for the
// system or the session bus of the receivers the test starts. Header-only.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/receiver_process.hpp"
#include "support/temp_home.hpp"

namespace heron::test {

class PrivateBus {
 public:
  PrivateBus() {
    address_ = "unix:path=" + (home_.path() / "bus").string();
    daemon_ = std::make_unique<ChildProcess>("/usr/bin/dbus-daemon", std::map<std::string, std::string>{},
                                             std::vector<std::string>{"--config-file=" HERON_PRIVATE_BUS_CONFIG,
                                                                      "--nofork", "--nopidfile",
                                                                      "--address=" + address_, "--print-address=1"});
  }
  bool ready() const { return daemon_->wait_for("unix:path=", 1, std::chrono::seconds(10)); }
  const std::string& address() const { return address_; }

 private:
  TempHome home_;
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace heron::test
