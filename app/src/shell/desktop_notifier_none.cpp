// The menu bar always shows the status item on macOS; nothing else is needed to reach the user.
#include "shell/desktop_notifier.hpp"

namespace heron::shell {

std::unique_ptr<DesktopNotifier> desktop_notifier() { return nullptr; }

}  // namespace heron::shell
