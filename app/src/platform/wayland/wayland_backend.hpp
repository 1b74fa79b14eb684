// The backend of a Wayland session: keys through the compositor's virtual keyboard and the
// clipboard through data control, on one lasting connection of our own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "injector/inject_backend.hpp"

namespace heron::platform::wayland {

// Auto: the compositor's virtual keyboard and data control where it offers both, else the
// remote desktop portal for keys, with data control for the clipboard where offered and the text
// typed key by key where not. Portal: the portal even where a virtual keyboard is offered.
// PortalTyping: the portal, typing the text even where data control is offered.
enum class Route : std::uint8_t { Auto, Portal, PortalTyping };

// The backend, and the route it takes for the start-up log ("wayland virtual keyboard",
// "remote desktop portal") or the reason it has none. Connects to the compositor at once; the
// portal is asked on the first operation. Whatever is not reachable is tried again on the next.
// The portal's restore token is kept in `portal_token_file`; none: the user is asked every run.
struct Choice {
  std::unique_ptr<InjectBackend> backend;
  std::string route;   // empty when there is none yet
  std::string reason;  // why not, when route is empty
};
Choice make_wayland_backend(Route route = Route::Auto,
                            std::optional<std::filesystem::path> portal_token_file = std::nullopt);

}  // namespace heron::platform::wayland
