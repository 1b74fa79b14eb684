// heron-receiver-window: the sign-in window, in a process of its own. The receiver starts it to
// show the window and closes its standard input to hide it; the process then ends, and the web
// engine, its helper processes and whatever was typed into the page go with it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QDirIterator>
#include <QIcon>
#include <QScreen>
#include <QSocketNotifier>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>

#include "heron/build_config.hpp"
#include "lib/posix.hpp"
#include "shell/common/desktop_program.hpp"
#include "shell/common/qt_text.hpp"
#include "shell/common/window_channel.hpp"
#include "shell/window/page_view.hpp"

namespace heron::shell {
namespace {

// Whatever the receiver had open (its relay connection, its lock) is not ours to keep, nor the
// web engine's helpers' to inherit.
void close_inherited_descriptors() {
#if defined(__linux__)
  if (::close_range(3, ~0U, 0) == 0) return;
#endif
  const long limit = std::min<long>(::sysconf(_SC_OPEN_MAX), 1L << 16);
  for (int fd = 3; fd < limit; ++fd) ::close(static_cast<int>(fd));
}

struct ChannelFds {
  int in;
  int out;
};

// The channel moves to descriptors of its own: the web engine and Qt print to standard output
// too, which from here on is a copy of standard error, and read nothing from the new standard input.
std::optional<ChannelFds> take_channel() {
  const int in = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in < 0 || out < 0 || null < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0 || ::dup2(null, STDIN_FILENO) < 0) {
    return std::nullopt;
  }
  ::close(null);
  const int flags = ::fcntl(in, F_GETFL);
  if (flags < 0 || ::fcntl(in, F_SETFL, flags | O_NONBLOCK) != 0) return std::nullopt;
  return ChannelFds{in, out};
}

// The receiver's end of the channel. `on_message` for each message, `on_end` once, when the
// receiver closes the channel, goes away or breaks it.
class ReceiverLink {
 public:
  ReceiverLink(ChannelFds fds, std::function<void(window_channel::ToWindow)> on_message, std::function<void()> on_end)
      : fds_(fds), notifier_(fds.in, QSocketNotifier::Read), on_message_(std::move(on_message)), on_end_(std::move(on_end)) {
    QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { read_available(); });
  }

  void send(const window_channel::Invoke& invoke) {
    const QByteArray line = window_channel::encode(invoke);
    if (!heron::posix::write_all(fds_.out, std::string_view(line.constData(), static_cast<std::size_t>(line.size())))) end();
  }

 private:
  void read_available() {
    char buffer[16384];
    for (;;) {
      const ssize_t n = heron::posix::retry_eintr([&] { return ::read(fds_.in, buffer, sizeof buffer); });
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return end();
      reader_.append(QByteArrayView(buffer, n));
    }
    while (auto line = reader_.next()) {
      if (auto message = window_channel::decode_to_window(*line)) {
        on_message_(std::move(*message));
      } else {
        std::fprintf(stderr, "heron-receiver-window: ignoring a message it cannot read\n");
      }
    }
    if (reader_.overflowed()) end();
  }

  void end() {
    notifier_.setEnabled(false);
    if (auto done = std::exchange(on_end_, nullptr)) done();
  }

  ChannelFds fds_;
  QSocketNotifier notifier_;
  window_channel::LineReader reader_;
  std::function<void(window_channel::ToWindow)> on_message_;
  std::function<void()> on_end_;
};

// Every size of the application icon that the build embedded.
QIcon window_icon() {
  QIcon icon;
  QDirIterator it(QStringLiteral(":/heron_icons"), QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) icon.addFile(it.next());
  return icon;
}

// The window "main".
class SignInWindow : public QWidget {
 public:
  explicit SignInWindow(PageView::Invoke invoke) {
    setObjectName(qstring_of(build::window_label));
    setWindowTitle(qstring_of(build::window_title));
    setWindowIcon(window_icon());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (build::window_resizable) {
      resize(build::window_width, build::window_height);
    } else {
      setFixedSize(build::window_width, build::window_height);
    }
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect frame(QPoint(), size());
      frame.moveCenter(screen->availableGeometry().center());
      move(frame.topLeft());
    }
    page_.emplace(this, std::move(invoke));
    layout->addWidget(page_->widget());
  }

  // `activation_token`: the desktop's token of the user's action, used once. Qt's Wayland platform
  // activates the window with XDG_ACTIVATION_TOKEN when it finds one, and then forgets it; it is in
  // the environment only for this call, so that no program started later inherits it.
  void show_and_focus(const QByteArray& activation_token = {}) {
    if (!activation_token.isEmpty()) qputenv("XDG_ACTIVATION_TOKEN", activation_token);
    show_and_focus_now();
    qunsetenv("XDG_ACTIVATION_TOKEN");
  }

  PageView& page() { return *page_; }

 private:
  void show_and_focus_now() {
    show();
    raise();
    activateWindow();
    page_->widget()->setFocus(Qt::ActiveWindowFocusReason);
  }

  std::optional<PageView> page_;
};

// A sign-in form needs no GPU: without the X11 OpenGL integration and with the software Qt Quick
// backend, the web engine creates no GL context. The user's own settings win.
void prepare_web_engine() {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  quiet_qt_diagnostics();
#if defined(__linux__)
  if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");
  if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  // The window belongs to the receiver: the same X11 class as the receiver's own windows.
  qputenv("RESOURCE_NAME", QByteArray(build::package_name.data(), static_cast<qsizetype>(build::package_name.size())));
#endif
}

}  // namespace
}  // namespace heron::shell

int main(int argc, char** argv) {
  using namespace heron::shell;
  if (auto failed = keep_out_of_core_dumps()) {
    std::fprintf(stderr, "heron-receiver-window: core dumps stay on: %s\n", failed->c_str());
  }
  close_inherited_descriptors();
  const auto fds = take_channel();
  if (!fds) {
    std::perror("heron-receiver-window: taking the channel to the receiver");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);  // a receiver that went away shows as a failed write
  // The token the receiver started us with, kept for the first showing and out of the environment
  // of the web engine's processes.
  const QByteArray activation_token = qgetenv("XDG_ACTIVATION_TOKEN");
  qunsetenv("XDG_ACTIVATION_TOKEN");
  prepare_web_engine();
  PageView::register_scheme();

  QApplication app(argc, argv);
  QApplication::setApplicationName(qstring_of(heron::build::product_name));
  QApplication::setApplicationVersion(qstring_of(heron::build::version));
  QGuiApplication::setDesktopFileName(qstring_of(heron::build::package_name));
  // Qt's X11 platform has read the startup id, which it completes when the window shows.
  qunsetenv("DESKTOP_STARTUP_ID");

  std::optional<ReceiverLink> link;
  SignInWindow window([&link](qint64 id, const QString& command, const QString& args_json) {
    if (link) link->send(window_channel::Invoke{id, command, args_json});
  });
  link.emplace(
      *fds,
      [&window](window_channel::ToWindow message) {
        if (auto* f = std::get_if<window_channel::Focus>(&message)) {
          window.show_and_focus(f->activation_token.toUtf8());
        } else if (auto* e = std::get_if<window_channel::Event>(&message)) {
          window.page().emit_event(e->name, e->payload_json);
        } else if (auto* s = std::get_if<window_channel::Settle>(&message)) {
          window.page().settle(s->id, s->ok, s->json);
        }
      },
      [&window] {
        window.hide();
        QCoreApplication::quit();
      });
  window.show_and_focus(activation_token);
  return QApplication::exec();
}
