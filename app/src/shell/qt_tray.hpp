// The tray on Qt: a QSystemTrayIcon with its QMenu, and the handles through which the core changes
// the icon and the menu lines from any thread.
#pragma once

#include <QImage>
#include <QObject>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/app_ctx.hpp"
#include "seal/paired_phones.hpp"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace heron::shell {

class DesktopNotifier;

class QtTray : public QObject {
 public:
  using MenuHandler = std::function<void(std::string_view id)>;

  // Builds the menu and the icon (gray template dot, tooltip, menu on left click too), shows the
  // icon, and stores the handles in ctx.tray. Without a tray host it logs a warning and carries on.
  static std::expected<std::unique_ptr<QtTray>, std::string> build(const AppCtx& ctx, MenuHandler on_menu);
  ~QtTray() override;

  // Adds "Pair a phone…" and, while phones are paired, their submenu (each phone's Forget and the
  // plaintext setting) above Sign out. `phones` and `plaintext_allowed` are asked as the menu opens;
  // choices reach the menu handler with the ids of shell/phone_pairing.hpp.
  void add_pairing_items(std::function<std::vector<seal::PhoneInfo>()> phones, std::function<bool()> plaintext_allowed);

  // Whether a tray shows the icon now (GNOME without an extension for it shows none).
  static bool shown();

  // A short message: from the tray icon, or where no tray shows it, a notification of the desktop's
  // own offering `open_text` (a click or that action runs `on_open` with the click's activation
  // token).
  void notify(std::string_view title, std::string_view text, std::string_view open_text = {},
              std::function<void(const std::string&)> on_open = {});

 private:
  QtTray() = default;

  std::unique_ptr<DesktopNotifier> notifier_;  // made on the first notification without a tray
  bool notifier_tried_ = false;
  std::unique_ptr<QMenu> menu_;
  MenuHandler on_menu_;
  QAction* signout_ = nullptr;  // owned by menu_
  QSystemTrayIcon* icon_ = nullptr;  // child of this
};

// PNG bytes as an ARGB32 image; nothing unless the bytes are a whole, readable PNG. Safe on any
// thread. A 16-bit PNG is reduced to 8 bits the way libpng reduces it (gamma-correct), which can
// differ from Qt's reading by a few steps per channel; the tray's own icons are 8-bit.
std::optional<QImage> decode_png(std::span<const std::uint8_t> png);

// A menu text as typed: '&' would otherwise mark a keyboard mnemonic.
QString menu_text(std::string_view text);

}  // namespace heron::shell
