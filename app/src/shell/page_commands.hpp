// The commands the sign-in page may invoke: `bootstrap` and `do_login`; every other name is
// refused. do_login runs on the async runtime; its promise settles on the main thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>

#include "lib/app_ctx.hpp"
#include "lib/app_handle.hpp"
#include "shell/page_view/page_view_api.hpp"

namespace heron::shell {

class ShellPageCommands final : public PageCommands {
 public:
  // `on_signed_in` runs on the runtime after each successful do_login.
  ShellPageCommands(SharedApp app, AppCtx ctx, boost::asio::any_io_executor runtime, std::function<void()> on_signed_in)
      : app_(std::move(app)), ctx_(std::move(ctx)), runtime_(std::move(runtime)), on_signed_in_(std::move(on_signed_in)) {}

  void invoke(std::string command, std::string args_json, Settle settle) override;

 private:
  SharedApp app_;
  AppCtx ctx_;
  boost::asio::any_io_executor runtime_;
  std::function<void()> on_signed_in_;
};

}  // namespace heron::shell
