#include "shell/relay_wiring.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "relay/relay_supervisor.hpp"

namespace heron::shell {

void RelayWiring::start(const boost::asio::any_io_executor& runtime, SharedApp app, const AppCtx& ctx,
                        InjectSender sender, std::shared_ptr<seal::PairedPhones> phones,
                        std::function<void(const seal::PhoneInfo&, const std::string&)> on_paired) {
  SupervisorOptions opts;
  opts.session.control = control_;
  opts.session.phones = std::move(phones);
  opts.session.on_paired = std::move(on_paired);
  boost::asio::co_spawn(runtime,
                        relay_supervisor(std::move(app), ctx.cfg, ctx.tray, ctx.auth, std::move(sender), std::move(opts)),
                        boost::asio::detached);
}

}  // namespace heron::shell
