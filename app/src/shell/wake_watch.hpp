// Tells when the computer has woken from sleep. The relay connection may have died meanwhile
// without a word (the relay restarted, the network changed), so the shell has the supervisor
// connect afresh at once instead of finding out much later.
#pragma once

#include <functional>
#include <memory>

namespace heron::shell {

class WakeWatch {
 public:
  WakeWatch() = default;
  virtual ~WakeWatch() = default;
  WakeWatch(const WakeWatch&) = delete;
  WakeWatch& operator=(const WakeWatch&) = delete;
};

// Starts watching, on the main thread once the Qt application exists; `on_wake` runs there after
// each wake. Linux: logind's PrepareForSleep(false) on the system bus, accepted only from logind
// itself. macOS: the workspace's did-wake notification. Null when the service is not there: the
// receiver runs on without it, and says so once at DEBUG.
std::unique_ptr<WakeWatch> watch_for_wake(std::function<void()> on_wake);

}  // namespace heron::shell
