#include "relay/signed_in_only.hpp"

#include <utility>

namespace heron {

PerformOp perform_while_signed_in(SharedAccount auth, PerformOp perform) {
  return [auth = std::move(auth), perform = std::move(perform)](const DesktopOp& op,
                                                                const StopCheck& stop) -> std::expected<void, InjectError> {
    // An empty token is none: the relay is then connected to without one.
    const auto token = auth->read().access_token;
    if (!token || token->empty()) return std::unexpected(signed_out_error());
    return perform(op, stop);
  };
}

}  // namespace heron
