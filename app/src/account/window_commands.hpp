// The sign-in window's commands (bootstrap, do_login) and the signed-out transition clear_auth.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>

#include "account/app_ctx.hpp"
#include "auth/auth_client.hpp"
#include "lib/app_handle.hpp"

namespace heron {

inline constexpr std::string_view kAuthChangedEvent = "auth:changed";
// do_login's answer when a sign-out happened while the service was being asked.
inline constexpr std::string_view kSignInCancelled = "cancelled: signed out while signing in";

// {"signed_in":…,"email":…|null,"relay_ws_url":"…"} as compact JSON text. Never fails.
std::string bootstrap(const AppCtx& ctx);

// Signs in, saves the credential file, fills AuthState, rewrites the tray's account line, hides the
// window and emits "auth:changed" true. The error is the text the page shows. Runs on the runtime.
// When a sign-out dropped tokens while the service was asked, nothing is applied and the answer
// is kSignInCancelled.
boost::asio::awaitable<std::expected<void, std::string>> do_login(SharedApp app, AppCtx ctx, std::string email,
                                                                   std::string password, HttpLimits limits = {});

// Drops both tokens (the email stays) and removes the credential file, as one step against a
// sign-in or refresh applying its result at the same time. Only when that signed
// someone out (a token was held) does it show and focus the window and emit "auth:changed" false,
// so repeated calls while signed out never pull the window to the front.
// With `decided_on` (the relay supervisor's call), it applies only while AuthState still holds the
// tokens that decision was made on: the relay rejected those, and a sign-in or refresh that has
// landed since is not undone by it.
void clear_auth(AppHandle& app, const AppCtx& ctx, const std::optional<Credentials>& decided_on = std::nullopt);

}  // namespace heron
