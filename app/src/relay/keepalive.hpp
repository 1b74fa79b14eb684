// TCP keepalive on the relay connection. The relay connection is idle for long stretches; a peer
// that silently went away (a relay restarted while the computer slept, a NAT or Wi-Fi change) is
// only noticed if something is sent. The kernel sends the probes, so a healthy idle connection
// costs no wake-up of ours, and the wire carries no frames beyond what the relay protocol has.
#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>

namespace heron {

struct KeepAlive {
  std::chrono::seconds idle{15};      // silence before the first probe
  std::chrono::seconds interval{5};   // between unanswered probes
  int count = 3;                      // unanswered probes that end the connection
  // Data we sent that stays unacknowledged this long ends the connection too (Linux only; on
  // Linux it also caps the probing above).
  std::chrono::milliseconds user_timeout{30'000};
};

// Turns keepalive on for a connected TCP socket with these figures. Where a platform lacks one of
// the knobs, the others still apply; the first error is returned.
boost::system::error_code set_keepalive(int fd, const KeepAlive& k);

}  // namespace heron
