// Answers a portal's permission dialog as a user of assistive technology would: through the
// accessibility bus (AT-SPI), ticking what must be ticked and pressing the button, never by telling
// the portal itself. Header-only: only tests that link Qt D-Bus include it.
#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QString>
#include <optional>
#include <vector>

namespace heron::test {

// One accessible object: its bus name and object path.
struct Accessible {
  QString service;
  QString path;
};

class PortalDialog {
 public:
  enum class Answer { Allow, Refuse };

  // Every request from now on gets `answer` on the session bus this process uses.
  explicit PortalDialog(Answer answer) : answer_(answer) {}

  // Looks once for an open permission dialog and answers it; true when it did. Called from a timer
  // while the receiver waits for the portal's answer.
  bool answer_if_open() {
    if (!connect()) return false;
    std::vector<std::pair<Accessible, QString>> found;  // (object, role name)
    walk({"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"}, 0, found);
    std::optional<Accessible> confirm, cancel;
    std::vector<Accessible> boxes;
    for (const auto& [object, role] : found) {
      const QString name = name_of(object);
      // Role names differ between toolkits and versions: GTK 4 says "switch" and "button".
      if (role == "check box" || role == "switch") boxes.push_back(object);
      if (role != "push button" && role != "button") continue;
      if (name.contains("Share") || name.contains("Allow")) confirm = object;
      if (name.contains("Cancel") || name.contains("Deny")) cancel = object;
    }
    if (!confirm || !cancel) return false;
    // A dialog answered stays in the tree for a moment while it closes: answered once.
    const QString dialog = confirm->service + confirm->path;
    if (dialog == answered_) return false;
    if (answer_ == Answer::Refuse) return done(dialog, act(*cancel));
    // The dialog's "Allow remote interaction" box must be ticked before it lets the user confirm.
    // Confirmed on a later look, once the dialog itself shows every box ticked: pressed at once, the
    // press could reach the dialog before the tick and grant no keyboard.
    bool ticked_now = false;
    for (const auto& box : boxes) {
      if (has_state(box, kChecked)) continue;
      act(box);
      ticked_now = true;
    }
    if (ticked_now) return false;
    return done(dialog, has_state(*confirm, kSensitive) && act(*confirm));
  }

 private:
  static constexpr int kChecked = 4, kSensitive = 24;  // AtspiStateType
  static constexpr int kMaxDepth = 24;

  bool done(const QString& dialog, bool answered) {
    if (answered) answered_ = dialog;
    return answered;
  }

  bool connect() {
    if (a11y_) return a11y_->isConnected();
    auto call = QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
    QDBusReply<QString> address = QDBusConnection::sessionBus().call(call, QDBus::Block, 5'000);
    if (!address.isValid() || address.value().isEmpty()) return false;
    a11y_ = QDBusConnection::connectToBus(address.value(), "heron-test-a11y");
    return a11y_->isConnected();
  }

  QDBusMessage call(const Accessible& at, const char* interface, const char* method, QList<QVariant> args = {}) {
    auto message = QDBusMessage::createMethodCall(at.service, at.path, interface, method);
    message.setArguments(args);
    return a11y_->call(message, QDBus::Block, 3'000);
  }

  void walk(const Accessible& at, int depth, std::vector<std::pair<Accessible, QString>>& found) {
    if (depth > kMaxDepth) return;
    // Only the portals' own windows: every call is a round trip to a program that may be busy (the
    // field being typed into among them), and the caller's event loop waits meanwhile.
    if (depth == 1 && !name_of(at).startsWith("xdg-desktop-portal")) return;
    if (depth > 0) {
      QDBusMessage role = call(at, "org.a11y.atspi.Accessible", "GetRoleName");
      if (role.type() == QDBusMessage::ReplyMessage && !role.arguments().isEmpty()) {
        found.emplace_back(at, role.arguments().first().toString());
      }
    }
    QDBusMessage children = call(at, "org.a11y.atspi.Accessible", "GetChildren");
    if (children.type() != QDBusMessage::ReplyMessage || children.arguments().isEmpty()) return;
    const auto list = children.arguments().first().value<QDBusArgument>();
    std::vector<Accessible> next;
    list.beginArray();
    while (!list.atEnd()) {
      QString service;
      QDBusObjectPath path;
      list.beginStructure();
      list >> service >> path;
      list.endStructure();
      next.push_back({service, path.path()});
    }
    list.endArray();
    for (const auto& child : next) walk(child, depth + 1, found);
  }

  QString name_of(const Accessible& at) {
    QDBusMessage reply = call(at, "org.freedesktop.DBus.Properties", "Get", {"org.a11y.atspi.Accessible", "Name"});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return reply.arguments().first().value<QDBusVariant>().variant().toString();
  }

  bool has_state(const Accessible& at, int state) {
    QDBusMessage reply = call(at, "org.a11y.atspi.Accessible", "GetState");
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    const auto words = reply.arguments().first().value<QDBusArgument>();
    std::vector<uint> bits;
    words.beginArray();
    while (!words.atEnd()) {
      uint word = 0;
      words >> word;
      bits.push_back(word);
    }
    words.endArray();
    const auto index = static_cast<std::size_t>(state / 32);
    return index < bits.size() && (bits[index] >> (state % 32) & 1U);
  }

  bool act(const Accessible& at) {
    QDBusMessage reply = call(at, "org.a11y.atspi.Action", "DoAction", {0});
    return reply.type() == QDBusMessage::ReplyMessage;
  }

  Answer answer_;
  QString answered_;
  std::optional<QDBusConnection> a11y_;
};

}  // namespace heron::test
