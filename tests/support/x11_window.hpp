// X11 as a window manager sees it: asking a window to close, and the startup notification
// messages programs broadcast.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace heron::test {

// Asks an X11 window to close the way a window manager's close button does (WM_DELETE_WINDOW).
bool request_window_close(const std::string& display, unsigned long window);

// Listens on `display`'s root window for startup notification messages ("new: …", "remove: …"),
// from construction on.
class StartupMessages {
 public:
  explicit StartupMessages(const std::string& display);
  ~StartupMessages();
  StartupMessages(const StartupMessages&) = delete;
  StartupMessages& operator=(const StartupMessages&) = delete;

  // Waits until a whole message equal to `message` has arrived; false on time-out.
  bool wait_for(const std::string& message, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The whole messages so far.
  const std::vector<std::string>& received() const { return received_; }

 private:
  void read_pending();

  void* display_ = nullptr;
  unsigned long begin_ = 0, more_ = 0;
  std::string partial_;
  std::vector<std::string> received_;
};

}  // namespace heron::test
