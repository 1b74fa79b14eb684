// Short messages from the platform's backends to the user (the shell shows them as tray
// notifications): why the desktop is about to ask a permission, or what an insert could not keep.
// Main thread only.
#pragma once

#include <functional>
#include <string_view>

namespace heron::platform {

// Shows the user a short message.
using UserNotice = std::function<void(std::string_view title, std::string_view text)>;

// Where the backends' notices go from now on; the shell hands it over once its tray exists.
void set_user_notice(UserNotice notice);

// Shows a notice through what set_user_notice gave; nothing before that.
void notify_user(std::string_view title, std::string_view text);

}  // namespace heron::platform
