// Where the system makes reading the clipboard a permission the user grants (macOS 15.4 and
// later), what the shell offers for it: a tray item that explains and asks, and a notice shown
// when an insert could not keep the user's clipboard. Elsewhere nothing is missing and nothing is
// asked. Main thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace heron::platform {

// Shows the user a short message (the shell: a tray notification).
using UserNotice = std::function<void(std::string_view title, std::string_view text)>;

// Where the backend says, once, that an insert could not keep the user's clipboard.
void set_clipboard_notice(UserNotice notice);

// The tray item to offer now, or empty when the clipboard is kept without asking.
std::string keep_clipboard_item_text();

// What the item explains before anything is asked.
std::string keep_clipboard_explanation();

// Reads the clipboard once, so that the system asks the user and lists the receiver in its
// settings. Only on the user's request; false when there is nothing the system would ask.
bool ask_clipboard_permission();

}  // namespace heron::platform
