// The desktops the injector's conformance suite runs on. Each is started once for a suite and
// gives the backend the receiver picks there, and the clipboard as other applications use it.
// Another desktop (a headless mutter or KWin) is one more class with the same static start().
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "injector/inject_backend.hpp"

namespace heron::test {

class Desktop {
 public:
  Desktop() = default;
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;
  virtual ~Desktop() = default;

  // The backend make_desktop_backend picks on this desktop.
  virtual InjectBackend& backend() = 0;
  // The clipboard's plain text as another application reads it; nullopt when it holds none.
  virtual std::optional<std::string> clipboard_text() = 0;
  // Puts `text` on the clipboard as another application does; false when it never got there.
  virtual bool copy_elsewhere(const std::string& text) = 0;
};

// A private Xvfb with a Qt application on it; the X11 backend.
//   static std::unique_ptr<Desktop> start();  throws std::runtime_error saying why it cannot start
struct XvfbDesktop {
  static constexpr const char* kName = "Xvfb";
  static constexpr const char* kId = "Xvfb";  // in test names
  static std::unique_ptr<Desktop> start();
};

// A private headless sway, its keyboard set to a Russian layout (so that Control+V must not depend
// on the user's layout); the virtual keyboard and data-control backend.
struct SwayDesktop {
  static constexpr const char* kName = "headless sway";
  static constexpr const char* kId = "Sway";
  static std::unique_ptr<Desktop> start();
};

}  // namespace heron::test
