// Starts the relay supervisor for the life of the process and keeps the handle through which the
// tray's Sign out ends the live connection, and a sign-in or a wake from sleep has the supervisor
// connect afresh at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>

#include "injector/inject_request.hpp"
#include "account/app_ctx.hpp"
#include "lib/app_handle.hpp"
#include "relay/relay_control.hpp"
#include "seal/paired_phones.hpp"

namespace heron::shell {

class RelayWiring {
 public:
  // Starts relay_supervisor detached on `runtime` with clones of cfg, tray and auth; `phones` (may
  // be null) opens sealed operations and pairs, `on_paired` hears of each new phone.
  void start(const boost::asio::any_io_executor& runtime, SharedApp app, const AppCtx& ctx, InjectSender sender,
             std::shared_ptr<seal::PairedPhones> phones,
             std::function<void(const seal::PhoneInfo&, const std::string&)> on_paired);
  // Ends the live relay connection at once; nothing the relay sent on it is performed afterwards.
  void end_live_connection() { control_->end_connection(); }
  // A sign-in succeeded: connect with the new token now, not after the back-off.
  void signed_in() { control_->connect_with_new_token(); }
  // The computer woke from sleep: the live connection may be dead; replace it now.
  void resumed() { control_->reconnect_now(); }

 private:
  std::shared_ptr<RelayControl> control_ = std::make_shared<RelayControl>();
};

}  // namespace heron::shell
