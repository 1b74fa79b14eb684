// The backend of a Wayland session: keys through the compositor's virtual keyboard and the
// clipboard through data control, on one lasting connection of our own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "injector/inject_backend.hpp"
#include "platform/user_notice.hpp"

namespace heron::platform::wayland {

// Auto: the compositor's virtual keyboard and data control where it offers both, else the
// remote desktop portal for keys, with data control for the clipboard where offered, else the
// clipboard of a remote desktop session (the portal's own where it has one, else Mutter's), and
// the text typed key by key where there is none. Portal: the portal even where a virtual keyboard is offered.
// PortalTyping: the portal, typing the text even where data control is offered.
// PortalSessionClipboard: the portal, pasting through a remote desktop session's clipboard even
// where data control is offered.
enum class Route : std::uint8_t { Auto, Portal, PortalTyping, PortalSessionClipboard };

// The backend, and the route it takes for the start-up log ("wayland virtual keyboard",
// "remote desktop portal") or the reason it has none. Connects to the compositor at once; the
// portal is asked on the first operation. Whatever is not reachable is tried again on the next.
// The portal's restore token is kept in `portal_token_file`; none: the user is asked every run.
// `notice` tells the user why, once per backend, just before the portal's first dialog.
struct Choice {
  std::unique_ptr<InjectBackend> backend;
  std::string route;   // empty when there is none yet
  std::string reason;  // why not, when route is empty
};
Choice make_wayland_backend(Route route = Route::Auto,
                            std::optional<std::filesystem::path> portal_token_file = std::nullopt,
                            UserNotice notice = {});

}  // namespace heron::platform::wayland
