// A stand-in for the desktop's RemoteDesktop portal, for tests on a private session bus. It owns
// the portal's name, answers the calls the receiver makes as the portal does (each request's
// answer comes as a Response signal on the request object), and writes one line per call:
//   heron_portal_standin --log PATH [--version N] [--token TOKEN] [--refuse]
//   CreateSession
//   SelectDevices types=1 persist_mode=2 restore_token=<token or ->
//   Start
//   Keysym <keysym> <state>
//   Close
// --token is the restore token Start hands out (when persist_mode was asked for); --refuse
// answers Start as a user who refused; --version is the interface version (default 2).
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QTimer>
#include <cstdio>

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");

QString option(const QStringList& args, const QString& name, const QString& fallback = {}) {
  auto at = args.indexOf(name);
  return at >= 0 && at + 1 < args.size() ? args[at + 1] : fallback;
}

class Portal : public QDBusVirtualObject {
 public:
  Portal(QString log, uint version, QString token, bool refuse)
      : log_(std::move(log)), version_(version), token_(std::move(token)), refuse_(refuse) {}

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
    const QString member = m.member();
    const QList<QVariant> args = m.arguments();
    const QString sender = QString(m.service()).remove(0, 1).replace('.', '_');
    if (m.interface() == "org.freedesktop.DBus.Properties" && member == "Get" && args.size() == 2) {
      const QString name = args[1].toString();
      QVariant value = name == "version" ? QVariant::fromValue<uint>(version_)
                       : name == "AvailableDeviceTypes" ? QVariant::fromValue<uint>(7)
                                                        : QVariant();
      if (!value.isValid()) return error(m, bus, "org.freedesktop.DBus.Error.UnknownProperty", name);
      bus.send(m.createReply(QVariant::fromValue(QDBusVariant(value))));
      return true;
    }
    if (member == "Close" && m.path().startsWith(kPath + "/session/")) {
      write("Close");
      bus.send(m.createReply());
      return true;
    }
    if (m.interface() != "org.freedesktop.portal.RemoteDesktop") return false;

    auto options_at = [&](int i) { return i < args.size() ? qdbus_cast<QVariantMap>(args[i]) : QVariantMap(); };
    if (member == "CreateSession") {
      QVariantMap options = options_at(0);
      write("CreateSession");
      session_ = kPath + "/session/" + sender + "/" + options.value("session_handle_token").toString();
      started_ = false;
      return answer(m, bus, options, 0, {{"session_handle", session_}});
    }
    if (member == "SelectDevices") {
      if (!known_session(args)) return error(m, bus, "org.freedesktop.DBus.Error.InvalidArgs", "unknown session");
      QVariantMap options = options_at(1);
      persist_ = options.contains("persist_mode");
      write(QString("SelectDevices types=%1 persist_mode=%2 restore_token=%3")
                .arg(options.value("types", "-").toString(), options.value("persist_mode", "-").toString(),
                     options.value("restore_token", "-").toString()));
      return answer(m, bus, options, 0, {});
    }
    if (member == "Start") {
      if (!known_session(args)) return error(m, bus, "org.freedesktop.DBus.Error.InvalidArgs", "unknown session");
      write("Start");
      if (refuse_) return answer(m, bus, options_at(2), 1, {});
      started_ = true;
      QVariantMap results{{"devices", QVariant::fromValue<uint>(1)}};
      if (persist_ && !token_.isEmpty()) results.insert("restore_token", token_);
      return answer(m, bus, options_at(2), 0, results);
    }
    if (member == "NotifyKeyboardKeysym") {
      if (!known_session(args) || !started_ || args.size() != 4) {
        return error(m, bus, "org.freedesktop.DBus.Error.AccessDenied", "session not started");
      }
      write(QString("Keysym %1 %2").arg(args[2].toInt()).arg(args[3].toUInt()));
      bus.send(m.createReply());
      return true;
    }
    return error(m, bus, "org.freedesktop.DBus.Error.UnknownMethod", member);
  }

 private:
  bool known_session(const QList<QVariant>& args) const {
    return !args.isEmpty() && qdbus_cast<QDBusObjectPath>(args[0]).path() == session_;
  }

  // Replies with the request object's path, then sends its Response once the reply is out.
  bool answer(const QDBusMessage& m, const QDBusConnection& bus, const QVariantMap& options, uint code,
              const QVariantMap& results) {
    const QString sender = QString(m.service()).remove(0, 1).replace('.', '_');
    const QString request = kPath + "/request/" + sender + "/" + options.value("handle_token").toString();
    bus.send(m.createReply(QVariant::fromValue(QDBusObjectPath(request))));
    QTimer::singleShot(10, [bus, request, code, results] {
      auto signal = QDBusMessage::createSignal(request, "org.freedesktop.portal.Request", "Response");
      signal.setArguments({QVariant::fromValue(code), results});
      QDBusConnection(bus).send(signal);
    });
    return true;
  }

  bool error(const QDBusMessage& m, const QDBusConnection& bus, const QString& name, const QString& text) {
    bus.send(m.createErrorReply(name, text));
    return true;
  }

  void write(const QString& line) {
    QFile f(log_);
    if (f.open(QIODevice::Append)) f.write((line + "\n").toUtf8());
  }

  QString log_;
  uint version_;
  QString token_;
  bool refuse_;
  QString session_;
  bool started_ = false;
  bool persist_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  const QString log = option(args, "--log");
  if (log.isEmpty()) {
    std::fprintf(stderr, "usage: heron_portal_standin --log PATH [--version N] [--token TOKEN] [--refuse]\n");
    return 2;
  }
  Portal portal(log, option(args, "--version", "2").toUInt(), option(args, "--token"), args.contains("--refuse"));
  auto bus = QDBusConnection::sessionBus();
  if (!bus.registerVirtualObject(kPath, &portal, QDBusConnection::SubPath) || !bus.registerService(kService)) {
    std::fprintf(stderr, "portal stand-in: cannot take the portal's name on the session bus\n");
    return 1;
  }
  std::printf("portal: ready\n");
  std::fflush(stdout);
  return app.exec();
}
