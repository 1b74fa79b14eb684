#include <cstdlib>

#include "lib/log.hpp"
#include "platform/activation.hpp"
#include "platform/linux_desktop.hpp"
#include "platform/wayland/activation_token.hpp"
#include "platform/x11/startup_id.hpp"

namespace heron::platform {
namespace {

std::string take_env(const char* name) {
  const char* value = std::getenv(name);
  std::string taken = value != nullptr ? value : "";
  ::unsetenv(name);
  return taken;
}

}  // namespace

ActivationToken take_launch_activation() {
  ActivationToken token;
  token.xdg = take_env("XDG_ACTIVATION_TOKEN");
  token.startup_id = take_env("DESKTOP_STARTUP_ID");
  return token;
}

ActivationToken request_activation_token(std::string_view app_id) {
  ActivationToken token;
  if (is_wayland_session()) {
    token.xdg = wayland::request_xdg_activation_token(app_id);
  } else {
    token.startup_id = x11::startup_id_now(app_id);
  }
  return token;
}

void complete_activation(const ActivationToken& token) {
  if (token.startup_id.empty() || is_wayland_session()) return;
  x11::send_startup_remove(token.startup_id);
  log::debug(log::kStartup, "activation.startup_ended", {{"id", token.startup_id}});
}

}  // namespace heron::platform
