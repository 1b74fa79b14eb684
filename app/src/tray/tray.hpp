// The tray indicator's look: the three embedded dots, each state's look, the menu texts, and
// set_tray_state, which shows a RelayState on the tray's icon and status line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tray/tray_state.hpp"

namespace heron {

// The dot's PNG bytes (32x32 RGBA), compiled into the program.
std::span<const std::uint8_t> dot_png(Dot dot);

struct TrayLook {
  Dot dot;
  std::string_view status_text;
};

// How a RelayState shows: its dot and its status text.
TrayLook tray_look(RelayState s);

inline constexpr std::string_view kStatusPrefix = "Status: ";
inline constexpr std::string_view kTooltip = "Heron — Idle";

// "Heron — " + email, or "Heron — signed out" without one.
std::string account_line(const std::optional<std::string>& email);

// Shows s on the tray unless it is already the last shown state. Safe from any thread; takes the
// TrayState locks one after another, never two at once.
void set_tray_state(TrayState& tray, RelayState s);

}  // namespace heron
