#include "desktops.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QDBusConnection>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdlib>
#include <stdexcept>

#include "platform/desktop_backend.hpp"
#include "platform/wayland/remote_clipboard.hpp"
#include "support/desktop_session.hpp"
#include "support/portal_dialog.hpp"
#include "support/qt_wait.hpp"
#include "support/sway.hpp"
#include "support/xvfb.hpp"

namespace heron::test {

namespace {

int g_argc = 1;
char g_name[] = "heron_desktop_test";
char* g_argv[] = {g_name, nullptr};

// What both desktops hold: the application the backend runs in, and the backend.
class DesktopBase : public Desktop {
 public:
  InjectBackend& backend() override { return *backend_; }

  bool copy_elsewhere(const std::string& text) override {
    if (copy_program().isEmpty()) return false;
    if (run_tool(copy_program(), copy_args(), text).exit_code != 0) return false;
    // The copying tool's background child takes the clipboard a moment after its parent returns.
    return pump_until([&] { return clipboard_text() == text; });
  }

 protected:
  virtual QString copy_program() const = 0;
  virtual QStringList copy_args() const = 0;

  std::unique_ptr<QCoreApplication> app_;
  std::unique_ptr<InjectBackend> backend_;
};

// The clipboard's text as a Wayland program with data control reads it.
std::optional<std::string> wl_paste() {
  auto r = run_tool("wl-paste", {"--no-newline", "--type", "text/plain;charset=utf-8"});
  if (r.exit_code != 0) return std::nullopt;
  return r.out;
}

class Xvfb11 final : public DesktopBase {
 public:
  Xvfb11() : xvfb_(std::make_unique<Xvfb>()) {
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
    app_ = std::make_unique<QGuiApplication>(g_argc, g_argv);
    backend_ = platform::make_desktop_backend();
  }
  ~Xvfb11() override {
    backend_.reset();
    app_.reset();
  }

  std::optional<std::string> clipboard_text() override {
    auto r = run_tool("xclip", {"-selection", "clipboard", "-o", "-t", "UTF8_STRING"});
    if (r.exit_code != 0) return std::nullopt;
    return r.out;
  }

 private:
  QString copy_program() const override { return "xclip"; }
  QStringList copy_args() const override { return {"-selection", "clipboard", "-i"}; }

  std::unique_ptr<Xvfb> xvfb_;
};

class HeadlessSway final : public DesktopBase {
 public:
  HeadlessSway() : sway_(std::make_unique<Sway>("input * xkb_layout ru")) {
    if (!runtime_.isValid()) throw std::runtime_error("cannot make a runtime directory");
    setenv("XDG_RUNTIME_DIR", runtime_.path().toUtf8().constData(), 1);
    setenv("WAYLAND_DISPLAY", sway_->wayland_display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "wayland", 1);
    unsetenv("DISPLAY");
    app_ = std::make_unique<QCoreApplication>(g_argc, g_argv);
    backend_ = platform::make_desktop_backend();
    // A desktop always has a keyboard; the headless compositor has none until ours exists, and a
    // window started before that would learn of it only after our first keys.
    auto keys = backend_->create_synth();
    if (!keys) throw std::runtime_error("the virtual keyboard cannot be made: " + keys.error());
  }
  ~HeadlessSway() override {
    backend_.reset();
    app_.reset();
  }

  std::optional<std::string> clipboard_text() override { return wl_paste(); }

 private:
  QString copy_program() const override { return "wl-copy"; }
  QStringList copy_args() const override { return {"--type", "text/plain;charset=utf-8"}; }

  std::unique_ptr<Sway> sway_;
  QTemporaryDir runtime_;
};

// A private GNOME or KDE Plasma session (DesktopSession) whose portal dialog, where it shows one,
// is answered "allow" as a user would.
class PortalSessionDesktop : public DesktopBase {
 public:
  explicit PortalSessionDesktop(DesktopSession::Compositor compositor)
      : session_(std::make_unique<DesktopSession>(compositor)) {
    session_->enter();
    app_ = std::make_unique<QCoreApplication>(g_argc, g_argv);
    answering_ = std::make_unique<QTimer>();
    QObject::connect(answering_.get(), &QTimer::timeout, [this] { dialog_.answer_if_open(); });
    answering_->start(200);
    backend_ = platform::make_desktop_backend();
    // A desktop always has a keyboard; the headless compositor announces one only once a key came
    // from the portal's device, and a window then loses that first key. A Shift makes it exist.
    auto keys = backend_->create_synth();
    if (!keys) throw std::runtime_error("the portal gave no keyboard: " + keys.error() + "\n" + session_->log_tail());
    if (auto r = (*keys)->click(NamedKey::Shift); !r) throw std::runtime_error("the portal's keyboard: " + r.error());
    answering_->stop();  // granted for the life of the backend
  }
  ~PortalSessionDesktop() override {
    backend_.reset();
    answering_.reset();
    app_.reset();
  }

 protected:
  std::unique_ptr<DesktopSession> session_;
  PortalDialog dialog_{PortalDialog::Answer::Allow};
  std::unique_ptr<QTimer> answering_;
};

// Headless mutter with the GNOME portal; another program's clipboard is a remote desktop session
// of its own on another bus connection, as GNOME gives no program data control.
class HeadlessMutter final : public PortalSessionDesktop {
 public:
  HeadlessMutter() : PortalSessionDesktop(DesktopSession::Compositor::Mutter) {
    auto bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "heron-test-elsewhere");
    auto other = platform::wayland::RemoteClipboard::open_mutter(bus);
    if (!other) throw std::runtime_error(other.error());
    elsewhere_ = std::move(*other);
  }
  ~HeadlessMutter() override { elsewhere_.reset(); }

  std::optional<std::string> clipboard_text() override { return elsewhere_->read_text(); }
  bool copy_elsewhere(const std::string& text) override {
    if (!elsewhere_->write_text(text, Retention::Ordinary)) return false;
    return pump_until([&] { return clipboard_text() == text; });
  }

 private:
  QString copy_program() const override { return {}; }
  QStringList copy_args() const override { return {}; }

  std::unique_ptr<platform::wayland::RemoteClipboard> elsewhere_;
};

// KWin's virtual backend with the KDE portal; KWin offers data control to every program.
class VirtualKWin final : public PortalSessionDesktop {
 public:
  VirtualKWin() : PortalSessionDesktop(DesktopSession::Compositor::KWin) {}

  std::optional<std::string> clipboard_text() override { return wl_paste(); }

 private:
  QString copy_program() const override { return "wl-copy"; }
  QStringList copy_args() const override { return {"--type", "text/plain;charset=utf-8"}; }
};

}  // namespace

std::unique_ptr<Desktop> MutterDesktop::start() { return std::make_unique<HeadlessMutter>(); }
std::unique_ptr<Desktop> KWinDesktop::start() { return std::make_unique<VirtualKWin>(); }
std::unique_ptr<Desktop> XvfbDesktop::start() { return std::make_unique<Xvfb11>(); }
std::unique_ptr<Desktop> SwayDesktop::start() { return std::make_unique<HeadlessSway>(); }

}  // namespace heron::test
