// The tray menu's commands: Sign out and Quit.
#pragma once

#include <functional>
#include <string_view>

#include "account/app_ctx.hpp"
#include "lib/app_handle.hpp"

namespace heron {

// Runs on the main thread for the chosen item. "signout": the full signed-out transition (tokens
// dropped, email kept, credential file removed, window shown and focused, "auth:changed" false)
// and then `end_live_connection`, so nothing the relay sends afterwards is typed. "quit": exit 0.
// Any other id does nothing.
void on_tray_menu_event(AppHandle& app, const AppCtx& ctx, std::string_view id,
                        const std::function<void()>& end_live_connection);

}  // namespace heron
