/*
 * Implements MutterClipboard by talking D-Bus to a remote desktop session of Mutter's. open
 * creates the session, records Mutter's unique bus name, routes the session's signals to a
 * listener whose slots update the shared State, and then enables the clipboard. Offering stores
 * the data in State and calls SetSelection. When Mutter later emits SelectionTransfer, the
 * listener obtains a descriptor through SelectionWrite, and a detached thread writes the data and
 * reports SelectionWriteDone while advancing a shared counter. Reading calls SelectionRead and
 * drains the descriptor while the Qt event loop keeps running. State changes only when signals are
 * delivered, so the public methods pump events before trusting it.
 */
#include "platform/wayland/mutter_clipboard.hpp"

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

const QString kService = QStringLiteral("org.gnome.Mutter.RemoteDesktop");
const QString kPath = QStringLiteral("/org/gnome/Mutter/RemoteDesktop");
const QString kSessionInterface = QStringLiteral("org.gnome.Mutter.RemoteDesktop.Session");

// The plain-text types, best first; the first is the one offered with our text.
constexpr std::array<const char*, 4> kTextTypes = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING"};
// MIME type added, with the value "secret", to transient offers; save skips it, so a restored
// clipboard never carries it.
constexpr const char* kPasswordManagerHint = "x-kde-passwordManagerHint";
// Timeout for every blocking D-Bus call made here.
constexpr int kCallLimitMs = 5'000;
// How long the owner of the clipboard may take to hand its content over.
constexpr auto kTransferLimit = std::chrono::seconds(2);

// Also accepts "TEXT", which is never offered; save uses this to skip the types that read_text
// already covers.
bool is_text_type(const std::string& type) {
  for (const char* t : kTextTypes) {
    if (type == t) return true;
  }
  return type == "TEXT";
}

// Writes `data` to `fd` and closes it, off the main thread: the reader may be slow, or be this very
// process waiting in its event loop. SIGPIPE is held back on this thread.
// `done` becomes at least `index` (the hand-over's number in the order Mutter asked) once finished.
void hand_over(int fd, std::string data, QDBusConnection bus, QString session, uint serial, unsigned index,
               std::shared_ptr<std::atomic<unsigned>> done) {
  // The thread owns fd and closes it on every path. Blocking SIGPIPE makes a write to a reader
  // that has gone away fail with an error instead of ending the process.
  std::thread([fd, data = std::move(data), bus, session, serial, index, done]() mutable {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    std::string_view rest(data);
    bool ok = true;
    // Loops over partial writes; an error or a zero-byte write marks the hand-over as failed but
    // still reports it.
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
    // Mutter is told the outcome only after the descriptor is closed, so the reader sees end of
    // file first.
    auto written = QDBusMessage::createMethodCall(kService, session, kSessionInterface, "SelectionWriteDone");
    written.setArguments({serial, ok});
    bus.call(written, QDBus::Block, kCallLimitMs);
    // Raises done to index only when it is lower, because hand-overs may finish out of order. For
    // example, if transfer 3 finishes and then 2 does, done stays 3. On a failed exchange,
    // compare_exchange_weak reloads seen.
    for (unsigned seen = done->load(); seen < index && !done->compare_exchange_weak(seen, index);) {
    }
  }).detach();
}

}  // namespace

// Receives the session's signals.
class MutterClipboardListener : public QObject {
  Q_OBJECT

 public:
  // Set by State's constructor; the listener is a member of that State and never outlives it.
  MutterClipboard::State* state = nullptr;

 public slots:
  void on_owner_changed(const QVariantMap& options);
  void on_transfer(const QString& mime_type, uint serial);
  void on_closed();
};

// Owned through a unique_ptr, so the listener's address, which the bus connections are bound to,
// does not change when the clipboard object is built around it.
struct MutterClipboard::State {
  QDBusConnection bus;
  QString session;
  MutterClipboardListener listener;
  // Compared in alive(): a restarted Mutter gets a new unique name.
  QString owner;  // Mutter's unique name when the session was made
  bool closed = false;

  // What we offer now, by type; empty when we own nothing.
  std::map<std::string, std::string> offered;
  // Set by offer and by SelectionOwnerChanged; cleared by clear, by a failed offer, and when
  // another program takes ownership.
  bool owner_is_us = false;
  // Hand-overs of our content: how many Mutter asked for, and the number of the latest one finished
  // (on the writing threads).
  unsigned transfers_asked = 0;
  // Shared with the detached writer threads, which may still update it after this State is gone.
  std::shared_ptr<std::atomic<unsigned>> transfers_done = std::make_shared<std::atomic<unsigned>>(0);
  // The types of whoever owns the clipboard, as Mutter last told.
  QStringList types;

  explicit State(QDBusConnection b) : bus(std::move(b)) { listener.state = this; }

  // Blocking call on the session object; on failure or timeout the reply is an error message,
  // which callers detect by its type.
  QDBusMessage call(const char* method, QList<QVariant> args = {}) {
    auto message = QDBusMessage::createMethodCall(kService, session, kSessionInterface, method);
    message.setArguments(args);
    return bus.call(message, QDBus::Block, kCallLimitMs);
  }
};

// Dropping our offer when someone else owns the clipboard makes holds_last_write false, and a late
// transfer request would then hand over nothing.
void MutterClipboardListener::on_owner_changed(const QVariantMap& options) {
  state->owner_is_us = options.value("session-is-owner").toBool();
  state->types = options.value("mime-types").toStringList();
  if (!state->owner_is_us) state->offered.clear();
}

// A type we do not offer is still answered, with empty data, so Mutter's request is completed. The
// descriptor is duplicated because the received wrapper closes its own copy.
void MutterClipboardListener::on_transfer(const QString& mime_type, uint serial) {
  auto found = state->offered.find(mime_type.toStdString());
  auto write = state->call("SelectionWrite", {serial});
  // A failed SelectionWrite returns before transfers_asked is counted, so waiters never expect
  // that hand-over.
  if (write.type() != QDBusMessage::ReplyMessage || write.arguments().isEmpty()) return;
  const int fd = ::dup(write.arguments().first().value<QDBusUnixFileDescriptor>().fileDescriptor());
  if (fd < 0) return;
  // Pre-increment numbers hand-overs from 1, in the order Mutter asked.
  hand_over(fd, found != state->offered.end() ? found->second : std::string(), state->bus, state->session, serial,
            ++state->transfers_asked, state->transfers_done);
}

void MutterClipboardListener::on_closed() { state->closed = true; }

bool MutterClipboard::present(const QDBusConnection& bus) {
  return bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(kService);
}

MutterClipboard::MutterClipboard(std::unique_ptr<State> state) : s_(std::move(state)) {}

// Stops the session unless Mutter has already closed it or the bus is gone.
MutterClipboard::~MutterClipboard() {
  if (!s_->closed && s_->bus.isConnected()) s_->call("Stop");
}

std::expected<std::unique_ptr<MutterClipboard>, std::string> MutterClipboard::open(const QDBusConnection& bus) {
  if (!present(bus)) return std::unexpected(std::string("wayland: Mutter's remote desktop service is not on the bus"));
  auto state = std::make_unique<State>(bus);
  auto create = QDBusMessage::createMethodCall(kService, kPath, kService, "CreateSession");
  QDBusMessage made = state->bus.call(create, QDBus::Block, kCallLimitMs);
  if (made.type() != QDBusMessage::ReplyMessage || made.arguments().isEmpty()) {
    return std::unexpected("wayland: Mutter refused a remote desktop session: " + made.errorMessage().toStdString());
  }
  // Object path of the new session, used for every later call and signal match.
  state->session = made.arguments().first().value<QDBusObjectPath>().path();
  state->owner = state->bus.interface()->serviceOwner(kService).value();
  auto* l = &state->listener;
  state->bus.connect(kService, state->session, kSessionInterface, "SelectionOwnerChanged", l,
                     SLOT(on_owner_changed(QVariantMap)));
  state->bus.connect(kService, state->session, kSessionInterface, "SelectionTransfer", l,
                     SLOT(on_transfer(QString, uint)));
  state->bus.connect(kService, state->session, kSessionInterface, "Closed", l, SLOT(on_closed()));
  // Built before EnableClipboard, so when that call is refused the early return destroys the
  // clipboard and its destructor stops the session.
  auto clipboard = std::unique_ptr<MutterClipboard>(new MutterClipboard(std::move(state)));
  QDBusMessage enabled = clipboard->s_->call("EnableClipboard", {QVariantMap{}});
  if (enabled.type() != QDBusMessage::ReplyMessage) {
    return std::unexpected("wayland: Mutter refused its clipboard: " + enabled.errorMessage().toStdString());
  }
  return clipboard;
}

bool MutterClipboard::alive() const {
  if (s_->closed || !s_->bus.isConnected()) return false;
  return s_->bus.interface()->serviceOwner(kService).value() == s_->owner;
}

// Polls in 10 ms steps and pumps the event loop for up to 5 ms between them. Only a read that ends
// at end of file counts; an error, the two-second limit, or data grown past kMaxSavedPasteboard
// (it may exceed it by up to one buffer before the check) gives nullopt.
std::optional<std::string> MutterClipboard::receive(const QString& type) {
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

// Pending owner-change signals are delivered first. When the content is ours, it is answered from
// memory without a transfer to ourselves. Otherwise, the types Mutter announced are tried best
// first; before any announcement, all four are tried.
std::optional<std::string> MutterClipboard::read_text() {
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

// Every text type carries the same text; formats of the same name replace those entries. The state
// is set before SetSelection and rolled back if Mutter refuses. Types are listed in the map's
// sorted order, not best first.
std::expected<void, std::string> MutterClipboard::offer(std::optional<std::string> text,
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
  QDBusMessage set = s_->call("SetSelection", {QVariantMap{{"mime-types", types}}});
  if (set.type() != QDBusMessage::ReplyMessage) {
    s_->offered.clear();
    s_->owner_is_us = false;
    return std::unexpected("wayland: Mutter did not take the clipboard: " + set.errorMessage().toStdString());
  }
  return {};
}

std::expected<void, std::string> MutterClipboard::write_text(std::string_view text, Retention retention) {
  return offer(std::string(text), {}, retention == Retention::Transient);
}

// The reply is not checked; the local state is cleared whatever Mutter answered.
void MutterClipboard::clear() {
  s_->call("SetSelection", {QVariantMap{}});
  s_->offered.clear();
  s_->owner_is_us = false;
}

bool MutterClipboard::holds_last_write() {
  // Another program taking the clipboard is told by a signal not yet delivered, perhaps.
  QCoreApplication::processEvents();
  return s_->owner_is_us && !s_->offered.empty();
}

// Text comes through read_text. Our own content is copied from memory. Another owner's formats are
// received one by one against a budget shared with the text: with 100 bytes of text, a format
// larger than kMaxSavedPasteboard − 100 is listed in lost, as are failed or empty reads.
SavedPasteboard MutterClipboard::save() {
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

// An empty save clears the clipboard. Otherwise the contents are offered again as non-transient,
// and a refused offer also ends in a cleared clipboard.
void MutterClipboard::put_back(SavedPasteboard saved) {
  if (!saved.text && saved.formats.empty()) {
    clear();
    return;
  }
  if (!offer(std::move(saved.text), std::move(saved.formats), false)) clear();
}

unsigned MutterClipboard::transfers_asked() const { return s_->transfers_asked; }
unsigned MutterClipboard::last_transfer_done() const { return s_->transfers_done->load(); }

// Pumps events in 5 ms slices until the duration passes or done returns true; an empty done waits
// the full duration.
void MutterClipboard::pause(std::chrono::milliseconds duration, const std::function<bool()>& done) {
  QDeadlineTimer deadline(duration.count());
  while (!deadline.hasExpired() && !(done && done())) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
}

}  // namespace heron::platform::wayland

#include "mutter_clipboard.moc"
