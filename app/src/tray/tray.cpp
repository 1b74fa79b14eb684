/*
 * Maps relay states to a dot image and a status line, and pushes a state onto the tray.
 * set_tray_state first records the state through replace_state, so repeating the last state
 * changes nothing. It then updates the icon and then the status item, each under its own slot
 * lock. A failure in either is logged as a warning and does not stop the other.
 */
#include "tray/tray.hpp"


#include "lib/log.hpp"

namespace heron {
namespace dots {
std::span<const std::uint8_t> gray();
std::span<const std::uint8_t> teal();
std::span<const std::uint8_t> amber();
}  // namespace dots

namespace {

constexpr std::string_view kAccountPrefix = "Heron \u2014 ";
constexpr std::string_view kSignedOut = "Heron \u2014 signed out";

}  // namespace

std::span<const std::uint8_t> dot_png(Dot dot) {
  switch (dot) {
    case Dot::Gray: return dots::gray();
    case Dot::Teal: return dots::teal();
    case Dot::Amber: return dots::amber();
  }
  // Reached only for a value outside the three enumerators; the empty span means no image.
  return {};
}

TrayLook tray_look(RelayState s) {
  switch (s) {
    case RelayState::Idle: return {Dot::Gray, "Idle"};
    case RelayState::Listening: return {Dot::Teal, "Listening"};
    case RelayState::Reconnecting: return {Dot::Amber, "Reconnecting\u2026"};
    case RelayState::NoTarget: return {Dot::Amber, "No editable field focused"};
    // Paired looks the same as Listening: teal, "Listening".
    case RelayState::Paired: return {Dot::Teal, "Listening"};
    case RelayState::Unpaired: return {Dot::Amber, "No phone connected"};
  }
  return {Dot::Gray, "Idle"};
}

std::string account_line(const std::optional<std::string>& email) {
  if (!email) return std::string(kSignedOut);
  return std::string(kAccountPrefix) + *email;
}

void set_tray_state(TrayState& tray, RelayState s) {
  if (!tray.replace_state(s)) return;
  const TrayLook look = tray_look(s);

  tray.tray_icon.with([&](TrayIconHandle* icon) {
    // Null until the shell stores a handle; the state is still recorded, so only a later different
    // state gets shown.
    if (icon == nullptr) return;
    if (auto set = icon->show_dot(look.dot); !set) {
      log::warn(log::kTray, "tray.set_icon_failed", {{"error", set.error()}});
    }
  });

  tray.status_item.with([&](MenuItemHandle* item) {
    if (item == nullptr) return;
    std::string text(kStatusPrefix);
    text += look.status_text;
    if (auto set = item->set_text(text); !set) {
      log::warn(log::kTray, "tray.set_status_failed", {{"error", set.error()}});
    }
  });
}

}  // namespace heron
