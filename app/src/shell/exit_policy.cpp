#include "shell/exit_policy.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QSessionManager>
#include <QSocketNotifier>
#include <array>
#include <csignal>

#include "lib/log.hpp"

namespace heron::shell {
namespace {

constexpr std::array kEndingSignals = {SIGTERM, SIGHUP, SIGINT};
constexpr int kSignalledExitCode = 0;

// Written by the signal handler, read by the event loop: the only async-signal-safe hand-over.
int g_signal_fds[2] = {-1, -1};

// A socket pair whose ends are not inherited by programs we start. SOCK_CLOEXEC is not everywhere
// (macOS lacks it), so the flag is set right after.
bool make_signal_pipe(int fds[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      fds[0] = fds[1] = -1;
      return false;
    }
  }
  return true;
}

extern "C" void on_ending_signal(int signo) {
  const unsigned char byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] auto n = ::write(g_signal_fds[0], &byte, 1);
}

}  // namespace

ExitPolicy::ExitPolicy(std::function<void()> hide_window) : hide_window_(std::move(hide_window)) {
  auto* app = QCoreApplication::instance();
  if (auto* gui = qobject_cast<QGuiApplication*>(app)) {
    gui->setQuitOnLastWindowClosed(false);
    // The session manager asks for our data before it ends the session: the quit that follows
    // must go through.
    QObject::connect(gui, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) {
      session_ending_ = true;
      log::info(log::kStartup, "session.ending");
    });
  }
  app->installEventFilter(this);

  if (make_signal_pipe(g_signal_fds)) {
    signal_notifier_ = new QSocketNotifier(g_signal_fds[1], QSocketNotifier::Read, this);
    QObject::connect(signal_notifier_, &QSocketNotifier::activated, this, [this] { on_signal(); });
    struct sigaction sa{};
    sa.sa_handler = on_ending_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : kEndingSignals) ::sigaction(s, &sa, nullptr);
  }
}

ExitPolicy::~ExitPolicy() {
  if (signal_notifier_ != nullptr) {
    struct sigaction sa{};
    sa.sa_handler = SIG_DFL;
    for (int s : kEndingSignals) ::sigaction(s, &sa, nullptr);
    ::close(g_signal_fds[0]);
    ::close(g_signal_fds[1]);
    g_signal_fds[0] = g_signal_fds[1] = -1;
  }
}

bool ExitPolicy::eventFilter(QObject* watched, QEvent* event) {
  if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit && !session_ending_) {
    log::info(log::kStartup, "exit_requested.prevented (no code)");
    hide_window_();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

void ExitPolicy::on_signal() {
  unsigned char byte = 0;
  if (::read(g_signal_fds[1], &byte, 1) != 1) return;
  log::info(log::kStartup, "heron.signal, exiting", {{"signal", static_cast<int>(byte)}});
  QCoreApplication::exit(kSignalledExitCode);
}

}  // namespace heron::shell
