// The backend of a Wayland session: keys through the compositor's virtual keyboard and the
// clipboard through data control, on one lasting connection of our own.
#pragma once

#include <memory>
#include <string>

#include "injector/inject_backend.hpp"

namespace heron::platform::wayland {

// Whether this process runs in a Wayland session (WAYLAND_DISPLAY is set and not empty).
bool is_wayland_session();

// The backend, and the route it takes, for the start-up log ("wayland virtual keyboard") or the
// reason it has none. Connects at once; when the compositor is not reachable yet, every
// operation tries again.
struct Choice {
  std::unique_ptr<InjectBackend> backend;
  std::string route;   // empty when there is none yet
  std::string reason;  // why not, when route is empty
};
Choice make_wayland_backend();

}  // namespace heron::platform::wayland
