// An xdg-activation token from the compositor, asked for on a connection of its own.
#pragma once

#include <string>
#include <string_view>

namespace heron::platform::wayland {

// The token the compositor gives for `app_id`, without a surface or an input serial of ours (the
// receiver has no window of its own); empty when there is no compositor, it offers no
// xdg_activation_v1, or it does not answer within a second. A compositor may hand out a token it
// will not honour (KWin names such a token "not-granted-…"); activating with it then only marks the
// window as asking for attention.
std::string request_xdg_activation_token(std::string_view app_id);

}  // namespace heron::platform::wayland
