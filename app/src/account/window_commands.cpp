#include "account/window_commands.hpp"

#include <boost/json.hpp>

#include "auth/credential_file.hpp"
#include "lib/log.hpp"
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
  const auto sign_outs_at_start = ctx.auth->sign_outs();
  auto tokens = co_await login(*ctx.cfg, email, std::move(password), limits);
  if (!tokens) co_return std::unexpected(tokens.error().display());
  {
    // No co_await below while the writers' lock is held.
    auto writer = ctx.auth->lock_writers();
    // A sign-out while the service was asked wins: its user no longer wants these credentials.
    if (ctx.auth->sign_outs() != sign_outs_at_start) co_return std::unexpected(std::string(kSignInCancelled));
    // Memory changes only once the file holds the new pair, so a failed save leaves us signed out.
    if (auto saved = save_stored_auth({tokens->access_token, tokens->refresh_token, email}); !saved) {
      co_return std::unexpected(LoginError{LoginError::Kind::Storage, saved.error()}.display());
    }
    ctx.auth->update([&](Credentials& c) {
      c.email = email;
      c.access_token = tokens->access_token;
      c.refresh_token = tokens->refresh_token;
    });
  }
  auto line = account_line(ctx.auth->email());
  ctx.tray->user_item.with([&](MenuItemHandle* item) {
    if (item) (void)item->set_text(line);
  });
  app->hide_main_window();
  app->emit_event(kAuthChangedEvent, "true");
  co_return std::expected<void, std::string>{};
}

void clear_auth(AppHandle& app, const AppCtx& ctx, const std::optional<Credentials>& decided_on) {
  bool signed_someone_out = false;
  {
    // Memory and file go together, so a sign-in or refresh finishing now sees either both or neither.
    auto writer = ctx.auth->lock_writers();
    if (decided_on) {
      const Credentials now = ctx.auth->read();
      if (now.access_token != decided_on->access_token || now.refresh_token != decided_on->refresh_token) {
        log::debug(log::kAuth, "auth.clear_skipped, the tokens changed since the decision");
        return;
      }
    }
    signed_someone_out = ctx.auth->drop_tokens();
    clear_stored_auth();
  }
  if (!signed_someone_out) return;
  app.show_and_focus_main_window();
  app.emit_event(kAuthChangedEvent, "false");
}

}  // namespace heron
