#include "platform/wayland/remote_clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDeadlineTimer>
#include <QStringList>
#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <thread>

namespace heron::platform::wayland {

namespace {

using Clock = std::chrono::steady_clock;

const QString kMutterService = QStringLiteral("org.gnome.Mutter.RemoteDesktop");
const QString kMutterPath = QStringLiteral("/org/gnome/Mutter/RemoteDesktop");
const QString kMutterSession = QStringLiteral("org.gnome.Mutter.RemoteDesktop.Session");
const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kPortalClipboard = QStringLiteral("org.freedesktop.portal.Clipboard");
const QString kPortalSession = QStringLiteral("org.freedesktop.portal.Session");

// The plain-text types, best first; the first is the one offered with our text.
constexpr std::array<const char*, 4> kTextTypes = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING"};
constexpr const char* kPasswordManagerHint = "x-kde-passwordManagerHint";
constexpr int kCallLimitMs = 5'000;
// How long the owner of the clipboard may take to hand its content over.
constexpr auto kTransferLimit = std::chrono::seconds(2);
// How long a save waits for the first word of who owns the clipboard.
constexpr std::chrono::milliseconds kFirstOwnerWait{200};

bool is_text_type(const std::string& type) {
  for (const char* t : kTextTypes) {
    if (type == t) return true;
  }
  return type == "TEXT";
}

// Where a session's clipboard calls go. Mutter's are on the session object itself; the portal's on
// its one object, with the session handle as the first argument. Their option keys differ too.
struct Endpoint {
  QString service;
  QString path;
  QString interface;
  QList<QVariant> lead;  // before each call's own arguments
  QString types_key;
  QString owner_key;

  QDBusMessage message(const QString& method, const QList<QVariant>& args) const {
    auto m = QDBusMessage::createMethodCall(service, path, interface, method);
    m.setArguments(lead + args);
    return m;
  }
};

// Writes `data` to `fd` and closes it, off the main thread: the reader may be slow, or be this very
// process waiting in its event loop. SIGPIPE is held back on this thread.
// `done` becomes at least `index` (the hand-over's number in the order the desktop asked) once
// finished.
void hand_over(int fd, std::string data, QDBusConnection bus, Endpoint at, uint serial, unsigned index,
               std::shared_ptr<std::atomic<unsigned>> done) {
  std::thread([fd, data = std::move(data), bus, at = std::move(at), serial, index, done]() mutable {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    std::string_view rest(data);
    bool ok = true;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    bus.call(at.message("SelectionWriteDone", {serial, ok}), QDBus::Block, kCallLimitMs);
    for (unsigned seen = done->load(); seen < index && !done->compare_exchange_weak(seen, index);) {
    }
  }).detach();
}

}  // namespace

// Receives the session's signals.
class RemoteClipboardListener : public QObject {
  Q_OBJECT

 public:
  RemoteClipboard::State* state = nullptr;

 public slots:
  void on_owner_changed(const QVariantMap& options);
  void on_transfer(const QString& mime_type, uint serial);
  // The portal's signals name the session they are for.
  void on_portal_owner_changed(const QDBusObjectPath& session, const QVariantMap& options);
  void on_portal_transfer(const QDBusObjectPath& session, const QString& mime_type, uint serial);
  void on_closed();
};

struct RemoteClipboard::State {
  QDBusConnection bus;
  Endpoint at;
  QString session;
  bool own_session = false;  // Mutter's: stopped with this object
  RemoteClipboardListener listener;
  QString owner;  // the service's unique name when the session was made
  bool closed = false;

  // What we offer now, by type; empty when we own nothing.
  std::map<std::string, std::string> offered;
  bool owner_is_us = false;
  // Hand-overs of our content: how many the desktop asked for, and the number of the latest one
  // finished (on the writing threads).
  unsigned transfers_asked = 0;
  std::shared_ptr<std::atomic<unsigned>> transfers_done = std::make_shared<std::atomic<unsigned>>(0);
  // The types of whoever owns the clipboard, as the desktop last told, and whether it has told yet
  // (it does as the clipboard is enabled, when there is an owner).
  QStringList types;
  bool told = false;

  explicit State(QDBusConnection b) : bus(std::move(b)) { listener.state = this; }

  QDBusMessage call(const char* method, QList<QVariant> args = {}) {
    return bus.call(at.message(method, args), QDBus::Block, kCallLimitMs);
  }

  void watch_owner() { owner = bus.interface()->serviceOwner(at.service).value(); }
};

void RemoteClipboardListener::on_owner_changed(const QVariantMap& options) {
  state->told = true;
  state->owner_is_us = options.value(state->at.owner_key).toBool();
  state->types = options.value(state->at.types_key).toStringList();
  if (!state->owner_is_us) state->offered.clear();
}

void RemoteClipboardListener::on_transfer(const QString& mime_type, uint serial) {
  auto found = state->offered.find(mime_type.toStdString());
  auto write = state->call("SelectionWrite", {serial});
  if (write.type() != QDBusMessage::ReplyMessage || write.arguments().isEmpty()) return;
  const int fd = ::dup(write.arguments().first().value<QDBusUnixFileDescriptor>().fileDescriptor());
  if (fd < 0) return;
  hand_over(fd, found != state->offered.end() ? found->second : std::string(), state->bus, state->at, serial,
            ++state->transfers_asked, state->transfers_done);
}

void RemoteClipboardListener::on_portal_owner_changed(const QDBusObjectPath& session, const QVariantMap& options) {
  if (session.path() == state->session) on_owner_changed(options);
}

void RemoteClipboardListener::on_portal_transfer(const QDBusObjectPath& session, const QString& mime_type,
                                                 uint serial) {
  if (session.path() == state->session) on_transfer(mime_type, serial);
}

void RemoteClipboardListener::on_closed() { state->closed = true; }

bool RemoteClipboard::mutter_present(const QDBusConnection& bus) {
  return bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(kMutterService);
}

bool RemoteClipboard::portal_offers(const QDBusConnection& bus) {
  if (!bus.isConnected()) return false;
  auto get = QDBusMessage::createMethodCall(kPortalService, kPortalPath, "org.freedesktop.DBus.Properties", "Get");
  get.setArguments({kPortalClipboard, QStringLiteral("version")});
  return QDBusConnection(bus).call(get, QDBus::Block, kCallLimitMs).type() == QDBusMessage::ReplyMessage;
}

RemoteClipboard::RemoteClipboard(std::unique_ptr<State> state) : s_(std::move(state)) {}

RemoteClipboard::~RemoteClipboard() {
  if (s_->own_session && !s_->closed && s_->bus.isConnected()) s_->call("Stop");
}

std::expected<std::unique_ptr<RemoteClipboard>, std::string> RemoteClipboard::open_mutter(const QDBusConnection& bus) {
  if (!mutter_present(bus)) return std::unexpected(std::string("wayland: Mutter's remote desktop service is not on the bus"));
  auto state = std::make_unique<State>(bus);
  auto create = QDBusMessage::createMethodCall(kMutterService, kMutterPath, kMutterService, "CreateSession");
  QDBusMessage made = state->bus.call(create, QDBus::Block, kCallLimitMs);
  if (made.type() != QDBusMessage::ReplyMessage || made.arguments().isEmpty()) {
    return std::unexpected("wayland: Mutter refused a remote desktop session: " + made.errorMessage().toStdString());
  }
  state->session = made.arguments().first().value<QDBusObjectPath>().path();
  state->at = {kMutterService, state->session, kMutterSession, {}, "mime-types", "session-is-owner"};
  state->own_session = true;
  state->watch_owner();
  auto* l = &state->listener;
  state->bus.connect(kMutterService, state->session, kMutterSession, "SelectionOwnerChanged", l,
                     SLOT(on_owner_changed(QVariantMap)));
  state->bus.connect(kMutterService, state->session, kMutterSession, "SelectionTransfer", l,
                     SLOT(on_transfer(QString, uint)));
  state->bus.connect(kMutterService, state->session, kMutterSession, "Closed", l, SLOT(on_closed()));
  auto clipboard = std::unique_ptr<RemoteClipboard>(new RemoteClipboard(std::move(state)));
  QDBusMessage enabled = clipboard->s_->call("EnableClipboard", {QVariantMap{}});
  if (enabled.type() != QDBusMessage::ReplyMessage) {
    return std::unexpected("wayland: Mutter refused its clipboard: " + enabled.errorMessage().toStdString());
  }
  return clipboard;
}

std::expected<std::unique_ptr<RemoteClipboard>, std::string> RemoteClipboard::request_portal(const QDBusConnection& bus,
                                                                                           const QString& session) {
  auto state = std::make_unique<State>(bus);
  state->session = session;
  state->at = {kPortalService, kPortalPath, kPortalClipboard, {QVariant::fromValue(QDBusObjectPath(session))},
               "mime_types", "session_is_owner"};
  state->watch_owner();
  // Listening before the session starts: the owner of the clipboard is told as it starts.
  auto* l = &state->listener;
  state->bus.connect(kPortalService, kPortalPath, kPortalClipboard, "SelectionOwnerChanged", l,
                     SLOT(on_portal_owner_changed(QDBusObjectPath, QVariantMap)));
  state->bus.connect(kPortalService, kPortalPath, kPortalClipboard, "SelectionTransfer", l,
                     SLOT(on_portal_transfer(QDBusObjectPath, QString, uint)));
  state->bus.connect(kPortalService, session, kPortalSession, "Closed", l, SLOT(on_closed()));
  auto clipboard = std::unique_ptr<RemoteClipboard>(new RemoteClipboard(std::move(state)));
  QDBusMessage requested = clipboard->s_->call("RequestClipboard", {QVariantMap{}});
  if (requested.type() != QDBusMessage::ReplyMessage) {
    return std::unexpected("wayland: the portal refused its clipboard: " + requested.errorMessage().toStdString());
  }
  return clipboard;
}

bool RemoteClipboard::alive() const {
  if (s_->closed || !s_->bus.isConnected()) return false;
  return s_->bus.interface()->serviceOwner(s_->at.service).value() == s_->owner;
}

std::optional<std::string> RemoteClipboard::receive(const QString& type) {
  QDBusMessage reply = s_->call("SelectionRead", {type});
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  const int fd = ::dup(reply.arguments().first().value<QDBusUnixFileDescriptor>().fileDescriptor());
  if (fd < 0) return std::nullopt;
  std::string out;
  bool complete = false;
  QDeadlineTimer deadline(std::chrono::duration_cast<std::chrono::milliseconds>(kTransferLimit).count());
  // The owner may be this very process: the event loop runs between reads.
  while (!deadline.hasExpired() && out.size() <= kMaxSavedPasteboard) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10) > 0) {
      char buffer[65536];
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        complete = n == 0;
        break;
      }
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  ::close(fd);
  if (!complete) return std::nullopt;
  return out;
}

std::optional<std::string> RemoteClipboard::read_text() {
  QCoreApplication::processEvents();
  if (s_->owner_is_us) {
    if (auto it = s_->offered.find(kTextTypes[0]); it != s_->offered.end()) return it->second;
  }
  for (const char* type : kTextTypes) {
    if (!s_->types.isEmpty() && !s_->types.contains(type)) continue;
    if (auto text = receive(type)) return text;
  }
  return std::nullopt;
}

std::expected<void, std::string> RemoteClipboard::offer(std::optional<std::string> text,
                                                         std::vector<std::pair<std::string, std::string>> formats,
                                                         bool transient) {
  std::map<std::string, std::string> offered;
  if (text) {
    for (const char* type : kTextTypes) offered[type] = *text;
  }
  for (auto& [type, data] : formats) offered[type] = std::move(data);
  if (transient) offered[kPasswordManagerHint] = "secret";
  QStringList types;
  for (const auto& entry : offered) types << QString::fromStdString(entry.first);
  s_->offered = std::move(offered);
  s_->owner_is_us = true;
  QDBusMessage set = s_->call("SetSelection", {QVariantMap{{s_->at.types_key, types}}});
  if (set.type() != QDBusMessage::ReplyMessage) {
    s_->offered.clear();
    s_->owner_is_us = false;
    return std::unexpected("wayland: the desktop did not take the clipboard: " + set.errorMessage().toStdString());
  }
  return {};
}

std::expected<void, std::string> RemoteClipboard::write_text(std::string_view text, Retention retention) {
  return offer(std::string(text), {}, retention == Retention::Transient);
}

void RemoteClipboard::clear() {
  s_->call("SetSelection", {QVariantMap{}});
  s_->offered.clear();
  s_->owner_is_us = false;
}

bool RemoteClipboard::holds_last_write() {
  // Another program taking the clipboard is told by a signal not yet delivered, perhaps.
  QCoreApplication::processEvents();
  return s_->owner_is_us && !s_->offered.empty();
}

SavedPasteboard RemoteClipboard::save() {
  // Right after the session started, the owner's types may be on their way.
  if (!s_->told) pause(kFirstOwnerWait, [this] { return s_->told; });
  SavedPasteboard saved{read_text(), {}, {}};
  if (s_->owner_is_us) {
    for (const auto& [type, data] : s_->offered) {
      if (!is_text_type(type) && type != kPasswordManagerHint) saved.formats.emplace_back(type, data);
    }
    return saved;
  }
  std::size_t total = saved.text ? saved.text->size() : 0;
  for (const QString& type : s_->types) {
    const std::string name = type.toStdString();
    if (is_text_type(name) || name == kPasswordManagerHint) continue;
    auto data = receive(type);
    if (!data || data->empty() || total + data->size() > kMaxSavedPasteboard) {
      saved.lost.push_back(name);
      continue;
    }
    total += data->size();
    saved.formats.emplace_back(name, std::move(*data));
  }
  return saved;
}

void RemoteClipboard::put_back(SavedPasteboard saved) {
  if (!saved.text && saved.formats.empty()) {
    clear();
    return;
  }
  if (!offer(std::move(saved.text), std::move(saved.formats), false)) clear();
}

unsigned RemoteClipboard::transfers_asked() const { return s_->transfers_asked; }
unsigned RemoteClipboard::last_transfer_done() const { return s_->transfers_done->load(); }

void RemoteClipboard::pause(std::chrono::milliseconds duration, const std::function<bool()>& done) {
  QDeadlineTimer deadline(duration.count());
  while (!deadline.hasExpired() && !(done && done())) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
}

}  // namespace heron::platform::wayland

#include "remote_clipboard.moc"
