// The backend of a Linux desktop, chosen when the receiver starts: the Wayland one in a Wayland
// session (is_wayland_session), XTest and our selection server on X11.
#include "lib/log.hpp"
#include "platform/desktop_backend.hpp"
#include "platform/linux_desktop.hpp"
#include "platform/user_notice.hpp"
#include "platform/wayland/wayland_backend.hpp"

namespace heron::platform {

// The X11 backend (x11/x11_backend.cpp).
std::unique_ptr<InjectBackend> make_x11_backend();

std::unique_ptr<InjectBackend> make_desktop_backend(std::optional<std::filesystem::path> permission_file) {
  if (!is_wayland_session()) {
    log::info(log::kInjector, "injector.route", {{"route", "x11 xtest"}});
    return make_x11_backend();
  }
  auto choice = wayland::make_wayland_backend(wayland::Route::Auto, std::move(permission_file), notify_user);
  if (!choice.route.empty()) {
    log::info(log::kInjector, "injector.route", {{"route", choice.route}});
  } else {
    log::warn(log::kInjector, "injector.route", {{"route", "none"}, {"reason", choice.reason}});
  }
  return std::move(choice.backend);
}

}  // namespace heron::platform
