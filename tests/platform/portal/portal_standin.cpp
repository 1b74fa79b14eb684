// A stand-in for the desktop's RemoteDesktop portal, for tests on a private session bus. It owns
// the portal's name, answers the calls the receiver makes as the portal does (each request's
// answer comes as a Response signal on the request object), and writes one line per call:
//   heron_portal_standin --log PATH [--version N] [--token TOKEN] [--known TOKEN] [--refuse]
//                        [--clipboard] [--user-clipboard TYPE DATA]...
//   CreateSession
//   SelectDevices types=1 persist_mode=2 restore_token=<token or ->
//   RequestClipboard
//   Start
//   Dialog                       (Start asks the user: no token, one it does not know, or version 1)
//   Keysym <keysym> <state>
//   SetSelection <types, comma-separated, or ->
//   Copied <type> <data>         (it keeps a copy of every new offer, as Mutter does)
//   Pasted <data>                (Control+V: the focused field reads the clipboard's text)
//   Closed                       (the session closed by the desktop: CloseSession below)
//   Close
// --token is the first restore token Start hands out (when persist_mode was asked for); each later
// Start hands out a new one (TOKEN.2, TOKEN.3, ...), and a token is good for one Start. --known is
// a token it accepts as if handed out in an earlier run. --refuse answers the dialog as a user who
// refused. --version is the interface version (default 2). --clipboard offers the Clipboard
// interface, with the other programs' clipboard given by --user-clipboard.
// The test closes the session as the desktop does when the screen locks, through
// org.heron.PortalStandin.CloseSession(u after_keys) on the portal's object: at once, or after
// that many more keys.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDBusUnixFileDescriptor>
#include <QFile>
#include <QSet>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <memory>
#include <unistd.h>

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");

QString option(const QStringList& args, const QString& name, const QString& fallback = {}) {
  auto at = args.indexOf(name);
  return at >= 0 && at + 1 < args.size() ? args[at + 1] : fallback;
}

const QString kText = QStringLiteral("text/plain;charset=utf-8");
constexpr int kCtrl = 0xffe3, kV = 0x76;

struct Options {
  QString log;
  uint version = 2;
  QString token;
  QString known;
  bool refuse = false;
  bool clipboard = false;
  std::map<QString, QByteArray> user_clipboard;
};

class Portal : public QDBusVirtualObject {
 public:
  explicit Portal(Options o) : o_(std::move(o)), clipboard_(o_.user_clipboard) {
    if (!o_.known.isEmpty()) valid_tokens_.insert(o_.known);
  }

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
    const QString member = m.member();
    const QList<QVariant> args = m.arguments();
    const QString sender = QString(m.service()).remove(0, 1).replace('.', '_');
    if (m.interface() == "org.freedesktop.DBus.Properties" && member == "Get" && args.size() == 2) {
      const QString name = args[1].toString();
      const bool clipboard = args[0].toString() == "org.freedesktop.portal.Clipboard";
      if (clipboard && !o_.clipboard) return error(m, bus, "org.freedesktop.DBus.Error.UnknownInterface", name);
      QVariant value = name == "version"                 ? QVariant::fromValue<uint>(clipboard ? 1 : o_.version)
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
    if (m.interface() == "org.heron.PortalStandin" && member == "CloseSession" && args.size() == 1) {
      close_after_ = static_cast<int>(args[0].toUInt());
      if (close_after_ == 0) close_session(bus);
      bus.send(m.createReply());
      return true;
    }
    if (m.interface() == "org.freedesktop.portal.Clipboard") return clipboard_call(m, bus);
    if (m.interface() != "org.freedesktop.portal.RemoteDesktop") return false;

    auto options_at = [&](int i) { return i < args.size() ? qdbus_cast<QVariantMap>(args[i]) : QVariantMap(); };
    if (member == "CreateSession") {
      QVariantMap options = options_at(0);
      write("CreateSession");
      session_ = kPath + "/session/" + sender + "/" + options.value("session_handle_token").toString();
      started_ = false;
      clipboard_requested_ = false;
      shown_token_.clear();
      return answer(m, bus, options, 0, {{"session_handle", session_}});
    }
    if (member == "SelectDevices") {
      if (!known_session(args)) return error(m, bus, "org.freedesktop.DBus.Error.InvalidArgs", "unknown session");
      QVariantMap options = options_at(1);
      persist_ = options.contains("persist_mode");
      shown_token_ = options.value("restore_token").toString();
      write(QString("SelectDevices types=%1 persist_mode=%2 restore_token=%3")
                .arg(options.value("types", "-").toString(), options.value("persist_mode", "-").toString(),
                     options.value("restore_token", "-").toString()));
      return answer(m, bus, options, 0, {});
    }
    if (member == "Start") {
      if (!known_session(args)) return error(m, bus, "org.freedesktop.DBus.Error.InvalidArgs", "unknown session");
      write("Start");
      // A token is good for one start; an unknown one is ignored, and the user asked.
      const bool restored = o_.version >= 2 && !shown_token_.isEmpty() && valid_tokens_.remove(shown_token_);
      if (!restored) {
        write("Dialog");
        if (o_.refuse) return answer(m, bus, options_at(2), 1, {});
      }
      started_ = true;
      QVariantMap results{{"devices", QVariant::fromValue<uint>(1)}};
      if (clipboard_requested_) results.insert("clipboard_enabled", true);
      if (o_.version >= 2 && persist_ && !o_.token.isEmpty()) {
        const QString token = ++starts_ == 1 ? o_.token : o_.token + "." + QString::number(starts_);
        valid_tokens_.insert(token);
        results.insert("restore_token", token);
      }
      answer(m, bus, options_at(2), 0, results);
      if (clipboard_requested_) {
        QTimer::singleShot(20, [this, bus] { owner_changed(bus, false); });
      }
      return true;
    }
    if (member == "NotifyKeyboardKeysym") {
      if (!known_session(args) || !started_ || args.size() != 4) {
        return error(m, bus, "org.freedesktop.DBus.Error.AccessDenied", "Invalid session");
      }
      const int sym = args[2].toInt();
      const bool down = args[3].toUInt() != 0;
      write(QString("Keysym %1 %2").arg(sym).arg(down ? 1 : 0));
      bus.send(m.createReply());
      if (sym == kCtrl) ctrl_ = down;
      if (sym == kV && down && ctrl_ && clipboard_requested_) paste(bus);
      if (close_after_ > 0 && --close_after_ == 0) close_session(bus);
      return true;
    }
    return error(m, bus, "org.freedesktop.DBus.Error.UnknownMethod", member);
  }

 private:
  bool known_session(const QList<QVariant>& args) const {
    return !session_.isEmpty() && !args.isEmpty() && qdbus_cast<QDBusObjectPath>(args[0]).path() == session_;
  }

  // The desktop ends the session (the screen locked, the grant revoked): Closed, and the session
  // is forgotten.
  void close_session(const QDBusConnection& bus) {
    if (session_.isEmpty()) return;
    write("Closed");
    auto signal = QDBusMessage::createSignal(session_, "org.freedesktop.portal.Session", "Closed");
    signal.setArguments({QVariantMap{}});
    QDBusConnection(bus).send(signal);
    session_.clear();
    started_ = false;
    close_after_ = 0;
  }

  bool clipboard_call(const QDBusMessage& m, const QDBusConnection& bus) {
    const QString member = m.member();
    const QList<QVariant> args = m.arguments();
    if (!o_.clipboard) return error(m, bus, "org.freedesktop.DBus.Error.UnknownInterface", member);
    if (!known_session(args)) return error(m, bus, "org.freedesktop.DBus.Error.AccessDenied", "Invalid session");
    if (member == "RequestClipboard") {
      if (started_) return error(m, bus, "org.freedesktop.DBus.Error.Failed", "session already started");
      write("RequestClipboard");
      clipboard_requested_ = true;
      bus.send(m.createReply());
      return true;
    }
    if (!started_ || !clipboard_requested_) {
      return error(m, bus, "org.freedesktop.DBus.Error.AccessDenied", "clipboard not enabled");
    }
    if (member == "SetSelection" && args.size() == 2) {
      const QStringList types = qdbus_cast<QVariantMap>(args[1]).value("mime_types").toStringList();
      write("SetSelection " + (types.isEmpty() ? QString("-") : types.join(',')));
      bus.send(m.createReply());
      session_owns_ = !types.isEmpty();
      session_types_ = types;
      clipboard_.clear();
      owner_changed(bus, session_owns_);
      for (const QString& type : types) transfer(bus, type, "Copied " + type);
      return true;
    }
    if (member == "SelectionRead" && args.size() == 2) {
      auto found = clipboard_.find(args[1].toString());
      if (session_owns_ || found == clipboard_.end()) {
        return error(m, bus, "org.freedesktop.DBus.Error.Failed", "no such type");
      }
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return error(m, bus, "org.freedesktop.DBus.Error.Failed", "pipe");
      (void)!::write(fds[1], found->second.constData(), static_cast<size_t>(found->second.size()));
      ::close(fds[1]);
      bus.send(m.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(fds[0]))));
      ::close(fds[0]);
      return true;
    }
    if (member == "SelectionWrite" && args.size() == 2) {
      auto pending = transfers_.find(args[1].toUInt());
      if (pending == transfers_.end()) return error(m, bus, "org.freedesktop.DBus.Error.Failed", "unknown serial");
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return error(m, bus, "org.freedesktop.DBus.Error.Failed", "pipe");
      bus.send(m.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(fds[1]))));
      ::close(fds[1]);
      receive(fds[0], pending->second);
      transfers_.erase(pending);
      return true;
    }
    if (member == "SelectionWriteDone") {
      bus.send(m.createReply());
      return true;
    }
    return error(m, bus, "org.freedesktop.DBus.Error.UnknownMethod", member);
  }

  void owner_changed(const QDBusConnection& bus, bool session_is_owner) {
    QStringList types = session_types_;
    if (!session_is_owner) {
      types.clear();
      for (const auto& entry : clipboard_) types << entry.first;
    }
    auto signal = QDBusMessage::createSignal(kPath, "org.freedesktop.portal.Clipboard", "SelectionOwnerChanged");
    signal.setArguments({QVariant::fromValue(QDBusObjectPath(session_)),
                         QVariantMap{{"mime_types", types}, {"session_is_owner", session_is_owner}}});
    QDBusConnection(bus).send(signal);
  }

  // Asks the session for its content of `type`; `what` begins the log line written with it.
  void transfer(const QDBusConnection& bus, const QString& type, const QString& what) {
    const uint serial = ++serial_;
    transfers_[serial] = what;
    auto signal = QDBusMessage::createSignal(kPath, "org.freedesktop.portal.Clipboard", "SelectionTransfer");
    signal.setArguments({QVariant::fromValue(QDBusObjectPath(session_)), type, QVariant::fromValue(serial)});
    QDBusConnection(bus).send(signal);
  }

  // Reads a hand-over to its end, then writes "<what> <data>".
  void receive(int fd, QString what) {
    auto data = std::make_shared<QByteArray>();
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
    QObject::connect(notifier, &QSocketNotifier::activated, [this, fd, data, what, notifier] {
      char buffer[4096];
      for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
          data->append(buffer, n);
          continue;
        }
        if (n < 0 && errno == EAGAIN) return;
        notifier->setEnabled(false);
        notifier->deleteLater();
        ::close(fd);
        write(what + " " + QString::fromUtf8(*data));
        return;
      }
    });
  }

  // The focused field pastes: it reads the clipboard's text.
  void paste(const QDBusConnection& bus) {
    if (session_owns_ && session_types_.contains(kText)) {
      transfer(bus, kText, "Pasted");
    } else {
      auto found = clipboard_.find(kText);
      write("Pasted " + (found != clipboard_.end() ? QString::fromUtf8(found->second) : QString("-")));
    }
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
    QFile f(o_.log);
    if (f.open(QIODevice::Append)) f.write((line + "\n").toUtf8());
  }

  Options o_;
  QString session_;
  bool started_ = false;
  bool persist_ = false;
  QString shown_token_;
  QSet<QString> valid_tokens_;
  int starts_ = 0;
  int close_after_ = 0;
  bool ctrl_ = false;
  // The clipboard: the other programs' content by type, or the session's types when it owns it.
  bool clipboard_requested_ = false;
  std::map<QString, QByteArray> clipboard_;
  bool session_owns_ = false;
  QStringList session_types_;
  uint serial_ = 0;
  std::map<uint, QString> transfers_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  Options o;
  o.log = option(args, "--log");
  if (o.log.isEmpty()) {
    std::fprintf(stderr,
                 "usage: heron_portal_standin --log PATH [--version N] [--token TOKEN] [--known TOKEN] [--refuse] "
                 "[--clipboard] [--user-clipboard TYPE DATA]...\n");
    return 2;
  }
  o.version = option(args, "--version", "2").toUInt();
  o.token = option(args, "--token");
  o.known = option(args, "--known");
  o.refuse = args.contains("--refuse");
  o.clipboard = args.contains("--clipboard");
  for (int i = 0; i + 2 < args.size(); ++i) {
    if (args[i] == "--user-clipboard") o.user_clipboard[args[i + 1]] = args[i + 2].toUtf8();
  }
  Portal portal(std::move(o));
  auto bus = QDBusConnection::sessionBus();
  if (!bus.registerVirtualObject(kPath, &portal, QDBusConnection::SubPath) || !bus.registerService(kService)) {
    std::fprintf(stderr, "portal stand-in: cannot take the portal's name on the session bus\n");
    return 1;
  }
  std::printf("portal: ready\n");
  std::fflush(stdout);
  return app.exec();
}
