// The commands the window's page may invoke: `bootstrap` and `do_login`, with phone pairing
// attached `pair_phone` and `pairing_close`, and with the tray's menu attached `sign_out` and
// `quit` (the window stands in for the tray where the desktop shows none); every other name is
// refused. do_login runs on the
// async runtime; its promise settles on the main thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "account/app_ctx.hpp"
#include "lib/app_handle.hpp"

namespace heron::shell {

class PhonePairing;

// Runs one command the page invoked through `heron.invoke`.
class PageCommands {
 public:
  // Settles the page's promise: resolved with `json` (a JSON value) when ok, else rejected with
  // `json`. Called exactly once, on the main thread.
  using Settle = std::function<void(bool ok, std::string json)>;

  PageCommands() = default;
  PageCommands(const PageCommands&) = delete;
  PageCommands& operator=(const PageCommands&) = delete;
  virtual ~PageCommands() = default;

  // Called on the main thread with the command's name and its arguments as JSON text.
  virtual void invoke(std::string command, std::string args_json, Settle settle) = 0;
};

class ShellPageCommands final : public PageCommands {
 public:
  // `on_signed_in` runs on the runtime after each successful do_login.
  ShellPageCommands(SharedApp app, AppCtx ctx, boost::asio::any_io_executor runtime, std::function<void()> on_signed_in)
      : app_(std::move(app)), ctx_(std::move(ctx)), runtime_(std::move(runtime)), on_signed_in_(std::move(on_signed_in)) {}

  void invoke(std::string command, std::string args_json, Settle settle) override;
  // The pairing the window shows; it outlives these commands.
  void attach_pairing(PhonePairing& pairing) { pairing_ = &pairing; }
  // The tray menu's handler (called with its item ids) and whether a tray shows the icon now.
  void attach_menu(std::function<void(std::string_view id)> menu, std::function<bool()> tray_shown) {
    menu_ = std::move(menu);
    tray_shown_ = std::move(tray_shown);
  }

 private:
  PhonePairing* pairing_ = nullptr;
  std::function<void(std::string_view)> menu_;
  std::function<bool()> tray_shown_;
  SharedApp app_;
  AppCtx ctx_;
  boost::asio::any_io_executor runtime_;
  std::function<void()> on_signed_in_;
};

}  // namespace heron::shell
