// Platforms without activation tokens: a program brought forward takes the focus as it asks.
#include "platform/activation.hpp"

namespace heron::platform {

ActivationToken take_launch_activation() { return {}; }
ActivationToken request_activation_token(std::string_view) { return {}; }
void complete_activation(const ActivationToken&) {}

}  // namespace heron::platform
