/*
 * Asks the compositor for an xdg-activation token over a Wayland connection opened just for this
 * and closed on return. A registry listener binds xdg_activation_v1, and a sync round trip marks
 * the point where every global has been announced. Only then is a token requested for the app id,
 * and its done event is awaited. Both waits share one deadline taken at the start, and any failure
 * or timeout leaves the returned token empty.
 */
#include "platform/wayland/activation_token.hpp"

#include <poll.h>
#include <wayland-client.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "lib/log.hpp"
#include "lib/posix.hpp"
#include "xdg-activation-v1-client-protocol.h"

namespace heron::platform::wayland {
namespace {

using Clock = std::chrono::steady_clock;
// One budget for the whole exchange: the deadline is computed once and used for both the registry
// round trip and the token answer.
constexpr auto kAnswerLimit = std::chrono::seconds(1);

// Shared through listener user data by the registry and token callbacks; activation stays null
// when the global is never announced, token stays empty until done.
struct Request {
  xdg_activation_v1* activation = nullptr;
  std::string token;
  bool done = false;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
  auto* request = static_cast<Request*>(data);
  // Binds only the first matching global, at version 1.
  if (request->activation == nullptr && std::strcmp(interface, xdg_activation_v1_interface.name) == 0) {
    request->activation =
        static_cast<xdg_activation_v1*>(wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
  }
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
constexpr wl_registry_listener kRegistryListener{on_global, on_global_remove};

// Copies the token into the request, then sets done so the second dispatch_until stops.
void on_done(void* data, xdg_activation_token_v1*, const char* token) {
  auto* request = static_cast<Request*>(data);
  request->token = token;
  request->done = true;
}
constexpr xdg_activation_token_v1_listener kTokenListener{on_done};

// The sync callback's done event sets the bool given as user data; the compositor answers requests
// in order, so the registry's globals have all arrived by then.
void on_sync_done(void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }
constexpr wl_callback_listener kSyncListener{on_sync_done};

// Dispatches the connection's events until `finished` holds; false on an error or at `deadline`.
template <class Pred>
bool dispatch_until(wl_display* display, Clock::time_point deadline, Pred finished) {
  // prepare_read fails while events are already queued, so those are dispatched first; after it
  // succeeds, every exit that skips read_events must cancel_read.
  while (!finished()) {
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) return false;
    }
    // Flushing sends the sync or token requests before waiting for their answers.
    if (wl_display_flush(display) < 0) {
      wl_display_cancel_read(display);
      return false;
    }
    // Remaining time in milliseconds; for example, with 300 ms left poll waits at most 300 ms, and
    // with nothing left the wait ends as a failure.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{wl_display_get_fd(display), POLLIN, 0};
    // A poll result of 0 (timed out) or below (error) ends the wait with false.
    if (left <= 0 || posix::retry_eintr([&] { return ::poll(&p, 1, static_cast<int>(left)); }) <= 0) {
      wl_display_cancel_read(display);
      return false;
    }
    if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) return false;
  }
  return true;
}

}  // namespace

std::string request_xdg_activation_token(std::string_view app_id) {
  std::unique_ptr<wl_display, decltype(&wl_display_disconnect)> display(wl_display_connect(nullptr),
                                                                        &wl_display_disconnect);
  if (!display) return {};
  const auto deadline = Clock::now() + kAnswerLimit;
  Request request;
  wl_registry* registry = wl_display_get_registry(display.get());
  wl_registry_add_listener(registry, &kRegistryListener, &request);
  bool listed = false;
  wl_callback* sync = wl_display_sync(display.get());
  wl_callback_add_listener(sync, &kSyncListener, &listed);
  // The first wait must succeed before a token is asked for; without the round trip,
  // request.activation could still be null only because the global had not arrived yet.
  const bool answered = dispatch_until(display.get(), deadline, [&] { return listed; });
  wl_callback_destroy(sync);
  if (answered && request.activation != nullptr) {
    xdg_activation_token_v1* token = xdg_activation_v1_get_activation_token(request.activation);
    xdg_activation_token_v1_add_listener(token, &kTokenListener, &request);
    const std::string id(app_id);
    xdg_activation_token_v1_set_app_id(token, id.c_str());
    xdg_activation_token_v1_commit(token);
    // The result is not checked: on a timeout or error, request.token stays empty and that empty
    // string is returned.
    dispatch_until(display.get(), deadline, [&] { return request.done; });
    xdg_activation_token_v1_destroy(token);
  }
  // Destroyed after the token object and before the registry; the display itself is disconnected
  // by its unique_ptr on return.
  if (request.activation != nullptr) xdg_activation_v1_destroy(request.activation);
  wl_registry_destroy(registry);
  log::debug(log::kStartup, "activation.requested",
             {{"offered", request.activation != nullptr}, {"granted", !request.token.empty()}});
  return request.token;
}

}  // namespace heron::platform::wayland
