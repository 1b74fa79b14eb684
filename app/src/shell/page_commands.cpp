#include "shell/page_commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include "account/window_commands.hpp"
#include "lib/strict_json.hpp"
#include "shell/main_thread.hpp"
#include "shell/phone_pairing.hpp"
#include "tray/tray_menu.hpp"

namespace heron::shell {
namespace {

std::string json_string(std::string_view text) { return json::write_compact(boost::json::string(text)); }

struct Credentials {
  std::string email;
  std::string password;
};

// {"email": "…", "password": "…"}, both strings, nothing else required.
std::expected<Credentials, std::string> read_login_args(std::string_view args_json) {
  auto parsed = json::parse_strict(args_json);
  if (!parsed) return std::unexpected("invalid arguments: " + parsed.error());
  const auto* obj = parsed->if_object();
  const auto* email = obj ? obj->if_contains("email") : nullptr;
  const auto* password = obj ? obj->if_contains("password") : nullptr;
  if (!email || !email->is_string() || !password || !password->is_string()) {
    return std::unexpected(std::string("invalid arguments: email and password must be strings"));
  }
  return Credentials{std::string(email->get_string()), std::string(password->get_string())};
}

}  // namespace

void ShellPageCommands::invoke(std::string command, std::string args_json, Settle settle) {
  if (command == "bootstrap") {
    // The window opened for a pairing finds its QR code here, whenever its page has loaded.
    auto state = boost::json::parse(bootstrap(ctx_)).as_object();
    auto offer = pairing_ ? pairing_->page_state() : std::nullopt;
    state["pairing"] = offer ? boost::json::parse(*offer) : boost::json::value(nullptr);
    state["tray"] = !tray_shown_ || tray_shown_();
    settle(true, boost::json::serialize(state));
    return;
  }
  if (command == "pair_phone" && pairing_) {
    auto offer = pairing_->offer();
    settle(offer.has_value(), offer ? *offer : json_string(offer.error()));
    return;
  }
  if (command == "pairing_close" && pairing_) {
    pairing_->close();
    settle(true, "null");
    // Someone signed in opened the window only to pair.
    if (ctx_.auth->signed_in()) app_->hide_main_window();
    return;
  }
  if ((command == "sign_out" || command == "quit") && menu_) {
    settle(true, "null");
    // After the answer: quitting ends the window's process, and the page should have it first.
    (void)post_to_main_thread([menu = menu_, id = command == "quit" ? kMenuQuit : kMenuSignOut] { menu(id); });
    return;
  }
  if (command != "do_login") {
    settle(false, json_string("unknown command: " + command));
    return;
  }
  auto args = read_login_args(args_json);
  if (!args) {
    settle(false, json_string(args.error()));
    return;
  }
  auto task = [app = app_, ctx = ctx_, creds = std::move(*args), settle = std::move(settle),
               on_signed_in = on_signed_in_]() mutable -> boost::asio::awaitable<void> {
    auto result = co_await do_login(app, ctx, std::move(creds.email), std::move(creds.password));
    bool ok = result.has_value();
    if (ok && on_signed_in) on_signed_in();
    std::string json = ok ? std::string("null") : json_string(result.error());
    // Nobody is left to tell when the application has ended.
    (void)post_to_main_thread([settle = std::move(settle), ok, json = std::move(json)] { settle(ok, json); });
  };
  boost::asio::co_spawn(runtime_, std::move(task), boost::asio::detached);
}

}  // namespace heron::shell
