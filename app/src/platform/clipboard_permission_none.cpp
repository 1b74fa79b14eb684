// Platforms where the receiver reads the clipboard without a permission of the user's.
#include "platform/clipboard_permission.hpp"

namespace heron::platform {

std::string keep_clipboard_item_text() { return {}; }
std::string keep_clipboard_explanation() { return {}; }
bool ask_clipboard_permission() { return false; }

}  // namespace heron::platform
