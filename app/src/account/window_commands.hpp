// The sign-in window's commands (bootstrap, do_login) and the signed-out transition clear_auth.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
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

// Signs in through the account store (the credential file saved, then the credentials held),
// rewrites the tray's account line, hides the window and emits "auth:changed" true. The error is
// the text the page shows. Runs on the runtime. When a sign-out dropped tokens while the service
// was asked, nothing is applied and the answer is kSignInCancelled.
boost::asio::awaitable<std::expected<void, std::string>> do_login(SharedApp app, AppCtx ctx, std::string email,
                                                                   std::string password, HttpLimits limits);

// do_login with the account calls' usual time limits. (A plain function: coroutines here take no
// default arguments, which GCC 12 mishandles.)
inline boost::asio::awaitable<std::expected<void, std::string>> do_login(SharedApp app, AppCtx ctx, std::string email,
                                                                          std::string password) {
  return do_login(std::move(app), std::move(ctx), std::move(email), std::move(password), HttpLimits{});
}

// The account store's sign-out: both tokens dropped (the email stays), the credential file
// removed, without waiting for a sign-in or refresh in progress. Only when that signed someone out
// (a token was held) does it show and focus the window and emit "auth:changed" false, so repeated
// calls while signed out never pull the window to the front.
// With `decided_on` (the relay supervisor's call), it applies only while the store is still at that
// generation: the relay rejected the tokens held then, and a sign-in or refresh that has landed
// since is not undone by it.
void clear_auth(AppHandle& app, const AppCtx& ctx, std::optional<std::uint64_t> decided_on = std::nullopt);

}  // namespace heron
