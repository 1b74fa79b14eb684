// The X11 CLIPBOARD (and PRIMARY) selections as edit operations use them: our texts are offered by
// the selection server, another application's are read through Qt's clipboard.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "injector/pasteboard.hpp"

namespace heron::platform {

// Needs the QGuiApplication and its main thread; the error says what is missing.
std::expected<std::unique_ptr<Pasteboard>, std::string> open_x11_clipboard();

}  // namespace heron::platform
