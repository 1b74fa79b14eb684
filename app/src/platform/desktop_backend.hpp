// The keyboard and clipboard backend of the platform this binary was built for: XTest and the Qt
// clipboard on Linux, CGEvent and NSPasteboard on macOS.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "injector/inject_backend.hpp"

namespace heron::platform {

// Made anywhere, used only on the main thread once the Qt application exists. A backend that asks
// the user's permission once (the remote desktop portal) remembers the answer in
// `permission_file`; none: it asks again every run.
std::unique_ptr<InjectBackend> make_desktop_backend(std::optional<std::filesystem::path> permission_file = std::nullopt);

// Makes the process an accessory application (no Dock icon, no application menu) where the
// platform has such a thing; does nothing elsewhere.
void use_accessory_activation_policy();

}  // namespace heron::platform
