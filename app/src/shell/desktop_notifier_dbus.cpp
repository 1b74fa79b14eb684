/*
 * Shows notifications through the freedesktop Notifications service on the session bus. `show`
 * sends Notify asynchronously and, once the reply gives the notification id, stores `on_open`
 * under it. ActivationToken saves the click's token for an id that has an entry. ActionInvoked for
 * the default or open action then runs that id's callback with the token, and NotificationClosed
 * forgets the id.
 */
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <map>
#include <string>
#include <utility>

#include "heron/build_config.hpp"
#include "lib/log.hpp"
#include "shell/common/qt_text.hpp"
#include "shell/desktop_notifier.hpp"

namespace heron::shell {
namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
// The action a click on the notification's body invokes, and the same as a button.
constexpr char kDefaultAction[] = "default";
constexpr char kOpenAction[] = "open";

class DbusNotifier final : public QObject, public DesktopNotifier {
  Q_OBJECT
 public:
  explicit DbusNotifier(QDBusConnection bus) : bus_(std::move(bus)) {
    // Naming the service has the bus deliver these signals only from the name's owner.
    bus_.connect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(action_invoked(uint, QString)));
    bus_.connect(kService, kPath, kInterface, "NotificationClosed", this, SLOT(closed(uint, uint)));
    // Sent just before ActionInvoked by desktops that give the click's activation token.
    bus_.connect(kService, kPath, kInterface, "ActivationToken", this, SLOT(activation_token(uint, QString)));
  }

  void show(std::string_view title, std::string_view text, std::string_view open_text, OnOpen on_open) override {
    QStringList actions;
    // Actions are key/label pairs: the default action (a click on the body) and an "open" button
    // share one label.
    if (!open_text.empty()) actions << kDefaultAction << qstring_of(open_text) << kOpenAction << qstring_of(open_text);
    QVariantMap hints;
    hints.insert("desktop-entry", qstring_of(build::package_name));
    auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    // Arguments: app name, replaces_id 0 for a new notification, icon name, summary, body,
    // actions, hints, and an expiry of -1 for the server's default.
    call << qstring_of(build::product_name) << uint(0) << qstring_of(build::package_name) << qstring_of(title)
         << qstring_of(text) << actions << hints << int(-1);
    // Parented to this notifier; the handler also deletes it once the reply is in.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    const std::string logged_title(title);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                     [this, on_open = std::move(on_open), logged_title](QDBusPendingCallWatcher* w) mutable {
                       QDBusPendingReply<uint> reply = *w;
                       w->deleteLater();
                       if (reply.isError()) {
                         log::warn(log::kTray, "tray.notification_failed",
                                   {{"error", reply.error().message().toStdString()}});
                         return;
                       }
                       log::debug(log::kTray, "tray.notification_shown",
                                  {{"title", logged_title}, {"id", reply.value()}});
                       // The callback is stored only once the id is known, and only when there is
                       // one.
                       if (on_open) opens_[reply.value()] = std::move(on_open);
                     });
  }

 private Q_SLOTS:
  void action_invoked(uint id, const QString& action) {
    auto it = opens_.find(id);
    if (it == opens_.end() || (action != kDefaultAction && action != kOpenAction)) return;
    // Copied so that a change to `opens_` during the call cannot destroy the running function.
    auto open = it->second;
    // Each token is handed out once and then cleared; it is empty when no ActivationToken came
    // first.
    open(std::exchange(token_, {}));
  }
  void activation_token(uint id, const QString& token) {
    // Tokens for notifications not shown here are ignored.
    if (opens_.contains(id)) token_ = token.toStdString();
  }
  // Any close, whatever the reason, drops the callback, so later clicks for that id do nothing.
  void closed(uint id, uint /*reason*/) { opens_.erase(id); }

 private:
  QDBusConnection bus_;
  std::map<uint, OnOpen> opens_;
  std::string token_;  // the token of the click being announced
};

}  // namespace

std::unique_ptr<DesktopNotifier> desktop_notifier() {
  auto bus = QDBusConnection::sessionBus();
  // With no session bus there is no notifier, and the caller gets null.
  if (!bus.isConnected()) {
    log::debug(log::kTray, "tray.no_notification_service", {{"error", bus.lastError().message().toStdString()}});
    return nullptr;
  }
  return std::make_unique<DbusNotifier>(bus);
}

}  // namespace heron::shell

#include "desktop_notifier_dbus.moc"
