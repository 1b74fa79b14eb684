// Where the system makes reading the clipboard a permission the user grants (macOS 15.4 and
// later), what the shell offers for it: a tray item that explains and asks, and a notice shown
// (notify_user) when an insert could not keep the user's clipboard. Elsewhere nothing is missing
// and nothing is asked. Main thread only.
#pragma once

#include <string>

#include "platform/user_notice.hpp"

namespace heron::platform {

// The tray item to offer now, or empty when the clipboard is kept without asking.
std::string keep_clipboard_item_text();

// What the item explains before anything is asked.
std::string keep_clipboard_explanation();

// Reads the clipboard once, so that the system asks the user and lists the receiver in its
// settings. Only on the user's request; false when there is nothing the system would ask.
bool ask_clipboard_permission();

}  // namespace heron::platform
