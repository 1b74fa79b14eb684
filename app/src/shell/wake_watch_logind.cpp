#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QObject>

#include "lib/log.hpp"
#include "shell/wake_watch.hpp"

namespace heron::shell {
namespace {

constexpr char kService[] = "org.freedesktop.login1";
constexpr char kPath[] = "/org/freedesktop/login1";
constexpr char kInterface[] = "org.freedesktop.login1.Manager";
constexpr char kSignal[] = "PrepareForSleep";

void unavailable(const QString& why) {
  log::debug(log::kRelay, "relay.wake_watch_unavailable", {{"error", why.toStdString()}});
}

// Naming the service makes the bus deliver the signal only from the connection that owns logind's
// name, which on the system bus only logind may take.
class LogindWakeWatch final : public QObject, public WakeWatch {
  Q_OBJECT
 public:
  explicit LogindWakeWatch(std::function<void()> on_wake) : on_wake_(std::move(on_wake)) {}

  bool start() {
    auto bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
      unavailable("no system bus: " + bus.lastError().message());
      return false;
    }
    if (!bus.connect(kService, kPath, kInterface, kSignal, this, SLOT(prepare_for_sleep(bool)))) {
      unavailable("cannot watch logind: " + bus.lastError().message());
      return false;
    }
    if (auto* names = bus.interface(); names && !names->isServiceRegistered(kService).value()) {
      // Watched all the same: logind may start later.
      unavailable("logind is not running");
    }
    return true;
  }

 private Q_SLOTS:
  void prepare_for_sleep(bool going_to_sleep) {
    if (!going_to_sleep) on_wake_();
  }

 private:
  std::function<void()> on_wake_;
};

}  // namespace

std::unique_ptr<WakeWatch> watch_for_wake(std::function<void()> on_wake) {
  auto watch = std::make_unique<LogindWakeWatch>(std::move(on_wake));
  if (!watch->start()) return nullptr;
  return watch;
}

}  // namespace heron::shell

#include "wake_watch_logind.moc"
