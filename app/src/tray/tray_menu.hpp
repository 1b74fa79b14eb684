// The tray menu: its item ids and texts.
#pragma once

#include <string_view>

namespace heron {

inline constexpr std::string_view kMenuUser = "user";
inline constexpr std::string_view kMenuStatus = "status";
inline constexpr std::string_view kMenuSignOut = "signout";
inline constexpr std::string_view kMenuQuit = "quit";
inline constexpr std::string_view kSignOutText = "Sign out";
inline constexpr std::string_view kQuitText = "Quit Heron";
inline constexpr int kQuitExitCode = 0;

}  // namespace heron
