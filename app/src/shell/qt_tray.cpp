#include "shell/qt_tray.hpp"

#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QPixmap>
#include <QPointer>
#include <QSysInfo>
#include <QSystemTrayIcon>
#include <png.h>

#include "lib/log.hpp"
#include "platform/clipboard_permission.hpp"
#include "shell/common/qt_text.hpp"
#include "shell/desktop_notifier.hpp"
#include "shell/main_thread.hpp"
#include "shell/phone_pairing.hpp"
#include "tray/tray.hpp"
#include "tray/tray_menu.hpp"

namespace heron::shell {
namespace {

QIcon dot_icon(const QImage& image, bool as_template) {
  QIcon icon(QPixmap::fromImage(image));
  icon.setIsMask(as_template);
  return icon;
}

// The three dots as icons, made once on the main thread and used only there.
struct DotIcons {
  QIcon gray, teal, amber;

  const QIcon& of(Dot dot) const {
    switch (dot) {
      case Dot::Gray: return gray;
      case Dot::Teal: return teal;
      case Dot::Amber: return amber;
    }
    return gray;
  }
};

class QtTrayIconHandle final : public TrayIconHandle {
 public:
  QtTrayIconHandle(QSystemTrayIcon* icon, std::shared_ptr<const DotIcons> dots)
      : icon_(icon), dots_(std::move(dots)) {}

  std::expected<void, std::string> show_dot(Dot dot) override {
    return post_to_main_thread([icon = icon_, dots = dots_, dot] {
      if (icon) icon->setIcon(dots->of(dot));
    });
  }

 private:
  QPointer<QSystemTrayIcon> icon_;
  std::shared_ptr<const DotIcons> dots_;
};

class QtMenuItemHandle final : public MenuItemHandle {
 public:
  QtMenuItemHandle(QAction* action, std::string_view id) : action_(action), id_(id) {}

  std::expected<void, std::string> set_text(std::string_view text) override {
    return post_to_main_thread([action = action_, id = id_, text = std::string(text)] {
      if (!action) return;
      action->setText(menu_text(text));
      // The menu's lines are not readable from outside the process; this record lets tests and
      // support see what the tray shows.
      log::debug(log::kTray, "tray.item_text", {{"id", id}, {"text", text}});
    });
  }

 private:
  QPointer<QAction> action_;
  std::string id_;
};

QAction* add_item(QMenu& menu, std::string_view text, bool enabled) {
  QAction* action = menu.addAction(menu_text(text));
  action->setEnabled(enabled);
  return action;
}

// The item that keeps the user's clipboard where that is a permission (macOS): it explains what the
// system will ask and what to choose, and on Continue has the system ask.
void keep_clipboard() {
  log::info(log::kTray, "tray.keep_clipboard");
  const QString explanation = qstring_of(platform::keep_clipboard_explanation());
  if (explanation.isEmpty()) return;
  QMessageBox box(QMessageBox::Information, QStringLiteral("Keep my clipboard"), explanation);
  QPushButton* go = box.addButton(QStringLiteral("Continue"), QMessageBox::AcceptRole);
  box.addButton(QMessageBox::Cancel);
  box.setDefaultButton(go);
  box.exec();
  if (box.clickedButton() == go) (void)platform::ask_clipboard_permission();
}

}  // namespace

// libpng's simplified reader rather than QImage::loadFromData: Qt's image reader asks every
// installed image format plugin whether it reads PNG, and so loads each of them (with the libraries
// they need) into a program that only ever decodes its own small icons.
std::optional<QImage> decode_png(std::span<const std::uint8_t> png) {
  png_image header{};
  header.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&header, png.data(), png.size())) return std::nullopt;
  // QImage::Format_ARGB32 holds each pixel as one 32-bit 0xAARRGGBB, alpha not premultiplied (the
  // simplified reader premultiplies only linear formats).
  header.format = QSysInfo::ByteOrder == QSysInfo::LittleEndian ? PNG_FORMAT_BGRA : PNG_FORMAT_ARGB;
  QImage image(static_cast<int>(header.width), static_cast<int>(header.height), QImage::Format_ARGB32);
  if (image.isNull() || !png_image_finish_read(&header, nullptr, image.bits(),
                                               static_cast<png_int_32>(image.bytesPerLine()), nullptr)) {
    png_image_free(&header);
    return std::nullopt;
  }
  return image;
}

QString menu_text(std::string_view text) { return qstring_of(text).replace('&', "&&"); }

std::expected<std::unique_ptr<QtTray>, std::string> QtTray::build(const AppCtx& ctx, MenuHandler on_menu) {
  const std::string user_text = account_line(ctx.auth->email());
  const std::string status_text = std::string(kStatusPrefix) + std::string(tray_look(RelayState::Idle).status_text);

  std::unique_ptr<QtTray> tray(new QtTray());
  tray->menu_ = std::make_unique<QMenu>();
  QMenu& menu = *tray->menu_;
  QAction* user = add_item(menu, user_text, false);
  QAction* status = add_item(menu, status_text, false);
  menu.addSeparator();
  // Offered only while keeping the clipboard needs the user's permission; looked up as the menu opens.
  QAction* keep = add_item(menu, {}, true);
  keep->setVisible(false);
  QObject::connect(&menu, &QMenu::aboutToShow, tray.get(), [keep] {
    const std::string text = platform::keep_clipboard_item_text();
    keep->setText(menu_text(text));
    keep->setVisible(!text.empty());
  });
  QObject::connect(keep, &QAction::triggered, tray.get(), [] { keep_clipboard(); });
  QAction* signout = add_item(menu, kSignOutText, true);
  tray->signout_ = signout;
  tray->on_menu_ = on_menu;
  QAction* quit = add_item(menu, kQuitText, true);
  QObject::connect(signout, &QAction::triggered, tray.get(), [on_menu] { on_menu(kMenuSignOut); });
  QObject::connect(quit, &QAction::triggered, tray.get(), [on_menu] { on_menu(kMenuQuit); });

  auto gray = decode_png(dot_png(Dot::Gray));
  auto teal = decode_png(dot_png(Dot::Teal));
  auto amber = decode_png(dot_png(Dot::Amber));
  if (!gray || !teal || !amber) {
    return std::unexpected(std::string("a dot icon compiled into the program is unreadable"));
  }
  // From the first change on, a dot shows in its own colour, never as a template.
  auto dots = std::make_shared<const DotIcons>(DotIcons{
      dot_icon(*gray, /*as_template=*/false), dot_icon(*teal, false), dot_icon(*amber, false)});

  tray->icon_ = new QSystemTrayIcon(tray.get());
  QSystemTrayIcon* icon = tray->icon_;
  icon->setObjectName("heron-tray");
  icon->setIcon(dot_icon(*gray, /*as_template=*/true));
  icon->setToolTip(qstring_of(kTooltip));
  icon->setContextMenu(&menu);
  // The menu opens on a left click as well; the icon has no action of its own.
  QObject::connect(icon, &QSystemTrayIcon::activated, tray.get(), [&menu](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger) menu.popup(QCursor::pos());
  });
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    log::warn(log::kTray, "tray.no_tray_host, the icon appears when a tray starts");
  }
  icon->show();

  ctx.tray->tray_icon.store(std::make_shared<QtTrayIconHandle>(icon, std::move(dots)));
  ctx.tray->status_item.store(std::make_shared<QtMenuItemHandle>(status, kMenuStatus));
  ctx.tray->user_item.store(std::make_shared<QtMenuItemHandle>(user, kMenuUser));
  log::debug(log::kTray, "tray.ready", {{"user", user_text}, {"status", status_text}});
  return tray;
}

QtTray::~QtTray() = default;

void QtTray::add_pairing_items(std::function<std::vector<seal::PhoneInfo>()> phones,
                               std::function<bool()> plaintext_allowed) {
  QMenu& menu = *menu_;
  QAction* pair = new QAction(menu_text(kPairText), &menu);
  menu.insertAction(signout_, pair);
  QObject::connect(pair, &QAction::triggered, this, [on_menu = on_menu_] { on_menu(kMenuPair); });
  auto* paired = new QMenu(menu_text(kPairedPhonesText), &menu);
  QAction* paired_item = menu.insertMenu(signout_, paired);
  paired_item->setVisible(false);
  QObject::connect(&menu, &QMenu::aboutToShow, this,
                   [paired, paired_item, phones = std::move(phones), plaintext_allowed = std::move(plaintext_allowed),
                    on_menu = on_menu_] {
                     paired->clear();
                     const auto list = phones();
                     paired_item->setVisible(!list.empty());
                     for (const auto& phone : list) {
                       const std::string text = "Forget \u201c" + phone.name + "\u201d (paired " +
                                                phone.paired_at.substr(0, 10) + ")";
                       QAction* forget = paired->addAction(menu_text(text));
                       std::string id = std::string(kMenuForgetPrefix) + seal::to_base64url(phone.key);
                       QObject::connect(forget, &QAction::triggered, paired, [on_menu, id] { on_menu(id); });
                     }
                     paired->addSeparator();
                     QAction* plain = paired->addAction(menu_text(kAllowPlaintextText));
                     plain->setCheckable(true);
                     plain->setChecked(plaintext_allowed());
                     QObject::connect(plain, &QAction::triggered, paired, [on_menu] { on_menu(kMenuAllowPlaintext); });
                   });
}

bool QtTray::shown() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void QtTray::notify(std::string_view title, std::string_view text, std::string_view open_text,
                    std::function<void(const std::string&)> on_open) {
  if (shown()) {
    if (icon_) icon_->showMessage(qstring_of(title), qstring_of(text), QSystemTrayIcon::Information);
    return;
  }
  if (!notifier_tried_) {
    notifier_tried_ = true;
    notifier_ = desktop_notifier();
  }
  if (notifier_) {
    notifier_->show(title, text, open_text, std::move(on_open));
  } else {
    log::info(log::kTray, "tray.notice_not_shown", {{"title", title}});
  }
}

}  // namespace heron::shell
