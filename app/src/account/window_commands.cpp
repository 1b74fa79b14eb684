#include "account/window_commands.hpp"

#include <boost/json.hpp>

#include "lib/strict_json.hpp"
#include "tray/tray.hpp"

namespace heron {

std::string bootstrap(const AppCtx& ctx) {
  auto creds = ctx.auth->read();
  boost::json::object result;
  result["signed_in"] = creds.access_token.has_value();
  result["email"] = creds.email ? boost::json::value(*creds.email) : boost::json::value(nullptr);
  result["relay_ws_url"] = ctx.cfg->relay_ws_url;
  return json::write_compact(result);
}

boost::asio::awaitable<std::expected<void, std::string>> do_login(SharedApp app, AppCtx ctx, std::string email,
                                                                   std::string password, HttpLimits limits) {
  const auto started_at = ctx.auth->generation();
  auto tokens = co_await login(*ctx.cfg, email, std::move(password), limits);
  if (!tokens) co_return std::unexpected(tokens.error().display());
  auto applied = co_await ctx.auth->sign_in(started_at, std::move(*tokens), email);
  if (!applied) co_return std::unexpected(LoginError{LoginError::Kind::Storage, applied.error()}.display());
  // A sign-out while the service was asked wins: its user no longer wants these credentials.
  if (*applied == Applied::Superseded) co_return std::unexpected(std::string(kSignInCancelled));

  auto line = account_line(ctx.auth->email());
  ctx.tray->user_item.with([&](MenuItemHandle* item) {
    if (item) (void)item->set_text(line);
  });
  app->hide_main_window();
  app->emit_event(kAuthChangedEvent, "true");
  co_return std::expected<void, std::string>{};
}

void clear_auth(AppHandle& app, const AppCtx& ctx, std::optional<std::uint64_t> decided_on) {
  if (!ctx.auth->sign_out(decided_on)) return;
  app.show_and_focus_main_window();
  app.emit_event(kAuthChangedEvent, "false");
}

}  // namespace heron
