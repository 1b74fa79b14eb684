// Notifications through the desktop's own notification service, for a desktop that shows no tray
// icon: a tray icon's balloon then has nowhere to appear. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace heron::shell {

class DesktopNotifier {
 public:
  DesktopNotifier() = default;
  virtual ~DesktopNotifier() = default;
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // Called with the desktop's activation token for the user's click (empty when it gave none).
  using OnOpen = std::function<void(const std::string& activation_token)>;

  // Shows one notification. With `open_text`, it offers that action (and a click on the
  // notification itself) which runs `on_open` on the main thread.
  virtual void show(std::string_view title, std::string_view text, std::string_view open_text, OnOpen on_open) = 0;
};

// Linux: org.freedesktop.Notifications on the session bus, heard only from the connection owning
// that name. Null where there is no session bus; a service that is missing or refuses is logged at
// each notification.
std::unique_ptr<DesktopNotifier> desktop_notifier();

}  // namespace heron::shell
