#include "platform/wayland/portal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "lib/atomic_file.hpp"
#include "lib/log.hpp"
#include "platform/linux_desktop.hpp"
#include "platform/wayland/remote_clipboard.hpp"

namespace heron::platform::wayland {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");

constexpr std::uint32_t kKeyboard = 1;         // device type bit
constexpr std::uint32_t kPersistUntilRevoked = 2;
// The permission dialog waits for the user; a request left unanswered this long has failed.
constexpr int kAnswerLimitMs = 120'000;

std::string text_of(const QString& s) { return s.toStdString(); }

std::optional<std::string> load_token(const std::optional<std::filesystem::path>& file) {
  if (!file) return std::nullopt;
  auto token = read_whole_file(*file);
  if (!token || token->empty() || token->size() > 4096) return std::nullopt;
  return *token;
}

// Owner-only and crash-safe (write_file_atomically): the token grants keyboard access without
// asking, so nobody else may read it, and a crash leaves either the old token or the new one.
void save_token(const std::optional<std::filesystem::path>& file, const std::string& token) {
  if (!file) return;
  std::error_code ec;
  std::filesystem::create_directories(file->parent_path(), ec);
  auto tmp = *file;
  tmp += ".tmp";
  if (!write_file_atomically(*file, tmp, token)) ::unlink(tmp.c_str());
}

void remove_token(const std::optional<std::filesystem::path>& file) {
  std::error_code ec;
  if (file) std::filesystem::remove(*file, ec);
}

// Whether Start will show the user the portal's dialog. A version 2 portal shown a token it keeps
// restores the grant without asking. An older portal keeps no grant and asks at every start,
// except KDE Plasma's, which grants a keyboard-only session without a dialog (5.27).
bool start_asks(uint version, bool token_shown) {
  if (version >= 2) return !token_shown;
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  for (const QString& name : QString::fromUtf8(desktop ? desktop : "").split(':')) {
    if (name.compare(QStringLiteral("KDE"), Qt::CaseInsensitive) == 0) return false;
  }
  return true;
}

constexpr const char* kEnded =
    "wayland: the desktop ended the remote desktop session (the screen was locked, or keyboard access was revoked); "
    "the next operation opens a new one";

QString unique_token() {
  static std::atomic<unsigned> counter{0};
  return QStringLiteral("heron%1_%2").arg(::getpid()).arg(counter.fetch_add(1));
}

std::string call_error(const QDBusMessage& reply, const char* what) {
  return std::string("wayland: the remote desktop portal failed ") + what + ": " + text_of(reply.errorMessage()) +
         " (" + text_of(reply.errorName()) + ")";
}

}  // namespace

// Receives the portal's signals for one connection.
class PortalListener : public QObject {
  Q_OBJECT

 public:
  bool answered = false;
  uint response = 2;
  QVariantMap results;
  bool closed = false;

 public slots:
  void on_response(uint code, const QVariantMap& values) {
    answered = true;
    response = code;
    results = values;
    emit answer();
  }
  void on_closed() { closed = true; }

 signals:
  void answer();
};

struct PortalKeyboard::State {
  QDBusConnection bus = QDBusConnection::sessionBus();
  PortalListener listener;
  // Set when the portal refused a key because the session is closed: its Closed signal may not
  // have been delivered yet (the event loop does not run during an operation).
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<RemoteClipboard> clipboard;
  std::unique_ptr<QDBusServiceWatcher> watcher;
  QDBusObjectPath session;
  QString owner;  // the portal's unique name on the bus when the session was opened

  QString sender_part() const {
    QString name = bus.baseService();
    if (name.startsWith(':')) name.remove(0, 1);
    return name.replace('.', '_');
  }

  // Calls a method that answers through a Request object, and waits for its Response.
  std::expected<QVariantMap, std::string> request(const QString& method, QList<QVariant> args, QVariantMap options,
                                                  const char* what) {
    const QString token = unique_token();
    options.insert("handle_token", token);
    args.append(options);
    const QString path = "/org/freedesktop/portal/desktop/request/" + sender_part() + "/" + token;
    listener.answered = false;
    bus.connect(kService, path, kRequest, "Response", &listener, SLOT(on_response(uint, QVariantMap)));
    auto message = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    message.setArguments(args);
    QDBusMessage reply = bus.call(message, QDBus::Block, kAnswerLimitMs);
    std::expected<QVariantMap, std::string> out = std::unexpected(std::string());
    if (reply.type() != QDBusMessage::ReplyMessage) {
      out = std::unexpected(call_error(reply, what));
    } else {
      if (!listener.answered) {
        QEventLoop loop;
        QObject::connect(&listener, &PortalListener::answer, &loop, &QEventLoop::quit);
        QTimer::singleShot(kAnswerLimitMs, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
      }
      if (!listener.answered) {
        out = std::unexpected(std::string("wayland: the remote desktop portal did not answer ") + what);
      } else if (listener.response == 1) {
        out = std::unexpected(std::string("wayland: the user refused keyboard access (remote desktop portal, ") + what +
                              ")");
      } else if (listener.response != 0) {
        out = std::unexpected(std::string("wayland: the remote desktop portal ended the request ") + what);
      } else {
        out = listener.results;
      }
    }
    bus.disconnect(kService, path, kRequest, "Response", &listener, SLOT(on_response(uint, QVariantMap)));
    return out;
  }

  std::optional<uint> property(const char* name) {
    auto message = QDBusMessage::createMethodCall(kService, kPath, "org.freedesktop.DBus.Properties", "Get");
    message.setArguments({kInterface, QString(name)});
    QDBusMessage reply = bus.call(message, QDBus::Block, 10'000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    QVariant value = reply.arguments().first().value<QDBusVariant>().variant();
    bool ok = false;
    uint number = value.toUInt(&ok);
    return ok ? std::optional<uint>(number) : std::nullopt;
  }
};

bool portal_present() {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) return false;
  if (bus.interface()->isServiceRegistered(kService)) return true;
  QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
  return activatable.isValid() && activatable.value().contains(kService);
}

PortalKeyboard::PortalKeyboard(std::unique_ptr<State> state) : s_(std::move(state)) {}

PortalKeyboard::~PortalKeyboard() {
  if (!s_->listener.closed && !s_->ended->load() && s_->bus.isConnected()) {
    auto close = QDBusMessage::createMethodCall(kService, s_->session.path(), kSession, "Close");
    s_->bus.call(close, QDBus::Block, 5'000);
  }
  s_->bus.disconnect(kService, s_->session.path(), kSession, "Closed", &s_->listener, SLOT(on_closed()));
}

std::expected<std::unique_ptr<PortalKeyboard>, std::string> PortalKeyboard::open(const PortalOptions& options) {
  auto state = std::make_unique<State>();
  if (!state->bus.isConnected()) return std::unexpected(std::string("wayland: no session bus for the remote desktop portal"));
  const uint version = state->property("version").value_or(1);
  if (auto types = state->property("AvailableDeviceTypes"); types && !(*types & kKeyboard)) {
    return std::unexpected(std::string("wayland: the remote desktop portal offers no keyboard"));
  }

  auto created = state->request("CreateSession", {}, {{"session_handle_token", unique_token()}}, "to create a session");
  if (!created) return std::unexpected(created.error());
  // The session handle comes as a string from most portals, as an object path from some.
  const QVariant handle = created->value("session_handle");
  state->session = QDBusObjectPath(handle.metaType() == QMetaType::fromType<QDBusObjectPath>()
                                       ? handle.value<QDBusObjectPath>().path()
                                       : handle.toString());
  if (state->session.path().isEmpty()) return std::unexpected(std::string("wayland: the remote desktop portal gave no session"));
  state->bus.connect(kService, state->session.path(), kSession, "Closed", &state->listener, SLOT(on_closed()));
  auto keyboard = std::unique_ptr<PortalKeyboard>(new PortalKeyboard(std::move(state)));
  State& s = *keyboard->s_;

  QVariantMap select{{"types", QVariant::fromValue<uint>(kKeyboard)}};
  std::optional<std::string> shown;
  if (version >= 2) {
    select.insert("persist_mode", QVariant::fromValue<uint>(kPersistUntilRevoked));
    shown = load_token(options.token_file);
    if (shown) select.insert("restore_token", QString::fromStdString(*shown));
  }
  auto selected = s.request("SelectDevices", {QVariant::fromValue(s.session)}, select, "to select the keyboard");
  if (!selected) return std::unexpected(selected.error());

  if (options.clipboard && RemoteClipboard::portal_offers(s.bus)) {
    auto clipboard = RemoteClipboard::request_portal(s.bus, s.session.path());
    if (clipboard) {
      s.clipboard = std::move(*clipboard);
    } else {
      log::warn(log::kInjector, "injector.portal_clipboard", {{"error", clipboard.error()}});
    }
  }

  if (options.before_asking && start_asks(version, shown.has_value())) options.before_asking();
  auto started = s.request("Start", {QVariant::fromValue(s.session), QString()}, {}, "to start the session");
  // A token is good for one start, whatever its answer: the new one replaces it, and without a new
  // one (refused, or a grant that does not persist) the next start asks plainly.
  if (s.listener.answered) {
    const QString renewed = started ? started->value("restore_token").toString() : QString();
    if (!renewed.isEmpty()) {
      save_token(options.token_file, renewed.toStdString());
    } else if (shown) {
      log::info(log::kInjector, "injector.portal_token_spent, the next start asks");
      remove_token(options.token_file);
    }
  }
  if (!started) return std::unexpected(started.error());
  if (auto devices = started->value("devices"); devices.isValid() && !(devices.toUInt() & kKeyboard)) {
    return std::unexpected(std::string("wayland: the remote desktop portal granted no keyboard"));
  }
  if (s.clipboard && !started->value("clipboard_enabled").toBool()) s.clipboard.reset();

  // The portal leaving the bus ends the session with it.
  s.owner = s.bus.interface()->serviceOwner(kService).value();
  s.watcher = std::make_unique<QDBusServiceWatcher>(kService, s.bus, QDBusServiceWatcher::WatchForUnregistration);
  QObject::connect(s.watcher.get(), &QDBusServiceWatcher::serviceUnregistered, &s.listener,
                   [listener = &s.listener] { listener->closed = true; });
  return keyboard;
}

bool PortalKeyboard::alive() const {
  if (s_->listener.closed || s_->ended->load() || !s_->bus.isConnected()) return false;
  // Asked of the bus as well: between operations the event loop may not have run yet.
  return s_->bus.interface()->serviceOwner(kService).value() == s_->owner;
}

RemoteClipboard* PortalKeyboard::clipboard() const { return s_->clipboard.get(); }

std::expected<void, std::string> PortalKeyboard::keysym(std::uint32_t sym, bool down) {
  if (!alive()) return std::unexpected(std::string(kEnded));
  return keysym_poster()(sym, down);
}

std::function<std::expected<void, std::string>(std::uint32_t, bool)> PortalKeyboard::keysym_poster() const {
  return [bus = s_->bus, session = s_->session, ended = s_->ended](std::uint32_t sym,
                                                                   bool down) -> std::expected<void, std::string> {
    if (ended->load()) return std::unexpected(std::string(kEnded));
    auto message = QDBusMessage::createMethodCall(kService, kPath, kInterface, "NotifyKeyboardKeysym");
    message.setArguments(
        {QVariant::fromValue(session), QVariantMap{}, static_cast<int>(sym), static_cast<uint>(down ? 1 : 0)});
    QDBusMessage reply = bus.call(message, QDBus::Block, 10'000);
    if (reply.type() == QDBusMessage::ReplyMessage) return {};
    // What the portal answers for a session it has closed.
    if (reply.errorName() == QStringLiteral("org.freedesktop.DBus.Error.AccessDenied")) {
      ended->store(true);
      return std::unexpected(std::string(kEnded) + " (" + text_of(reply.errorMessage()) + ")");
    }
    return std::unexpected(call_error(reply, "to post a key"));
  };
}

std::unique_ptr<KeySynth> make_portal_key_synth(PortalKeyboard& keyboard) {
  return std::make_unique<MappedKeySynth<std::uint32_t>>(
      [](const KeyRef& key) -> std::expected<std::uint32_t, std::string> {
        if (auto sym = keysym_of(key)) return sym;
        return std::unexpected("no keysym types " + key_name(key));
      },
      [&keyboard](std::uint32_t sym, bool down) { return keyboard.keysym(sym, down); });
}

}  // namespace heron::platform::wayland

#include "portal.moc"
