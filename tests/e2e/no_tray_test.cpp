// A desktop that shows no tray icon (GNOME without an extension for it), as Xvfb is: the receiver
// must still be found, signed out and quit. The test plays the desktop's notification service on a
// private session bus, and drives the window's page and later launches as a person would.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "support/cdp_client.hpp"
#include "support/devserver.hpp"
#include "support/private_bus.hpp"
#include "support/qt_wait.hpp"
#include "support/receiver_process.hpp"
#include "support/temp_home.hpp"
#include "support/xvfb.hpp"

namespace heron::test {

// org.freedesktop.Notifications as a desktop offers it, keeping what it was asked to show.
class NotificationService : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  struct Shown {
    uint id;
    QString summary, body;
    QStringList actions;
    QVariantMap hints;
  };
  std::vector<Shown> shown;

 public Q_SLOTS:
  uint Notify(const QString& /*app*/, uint /*replaces*/, const QString& /*icon*/, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints, int /*timeout*/) {
    shown.push_back({static_cast<uint>(shown.size() + 1), summary, body, actions, hints});
    return shown.back().id;
  }
  QStringList GetCapabilities() { return {"actions", "body"}; }
};

namespace {

using namespace std::chrono_literals;

constexpr char kPage[] = "heron://app/";
constexpr char kEmail[] = "demo@heron.example";

class NoTray : public ::testing::Test {
 protected:
  void SetUp() override {
    if (foreign_receiver_running()) GTEST_SKIP() << "a receiver already runs for this user; not disturbing it";
    core_app();
    ASSERT_TRUE(bus_.ready()) << "dbus-daemon did not start";
  }

  std::map<std::string, std::string> env() const {
    auto e = receiver_env(x_.display(), home_.path().string());
    e["HERON_RELAY_WS"] = dev_.ws_url();
    e["HERON_API_BASE"] = dev_.http_url();
    e["DBUS_SESSION_BUS_ADDRESS"] = bus_.address();
    e["QTWEBENGINE_REMOTE_DEBUGGING"] = "127.0.0.1:" + std::to_string(debug_port_);
    return e;
  }

  // The notification service, on a connection of its own that owns the service's name.
  QDBusConnection serve_notifications() {
    auto conn = QDBusConnection::connectToBus(QString::fromStdString(bus_.address()), "notifications");
    EXPECT_TRUE(conn.isConnected()) << conn.lastError().message().toStdString();
    EXPECT_TRUE(conn.registerObject("/org/freedesktop/Notifications", &notifications_, QDBusConnection::ExportAllSlots));
    EXPECT_TRUE(conn.registerService("org.freedesktop.Notifications"));
    return conn;
  }

  static void invoke_action(QDBusConnection& conn, uint id, const char* action) {
    auto signal = QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                             "ActionInvoked");
    signal << id << QString(action);
    ASSERT_TRUE(conn.send(signal));
    QCoreApplication::processEvents();
  }

  // A later launch of the receiver with `args`; its exit status.
  std::optional<int> launch(const std::vector<std::string>& args, std::string* output = nullptr) const {
    ReceiverProcess second(receiver_env(x_.display(), home_.path().string()), args);
    auto code = second.wait_exit();
    if (output) *output = second.output();
    return code;
  }

  unsigned long window() const { return visible_window(x_.display(), "Sign in"); }
  bool shown(const char* id) { return page_->evaluate(std::string("!document.getElementById('") + id + "').hidden").as_bool(); }
  void click(const char* id) {
    page_->evaluate(std::string("setTimeout(() => document.getElementById('") + id + "').click(), 0); true");
  }
  void open_page() {
    page_ = std::make_unique<CdpPage>(debug_port_, kPage);
    ASSERT_TRUE(page_->wait_true("location.href.startsWith('heron://app/') && document.readyState === 'complete' && "
                                 "typeof globalThis.heron === 'object'"));
  }

  Xvfb x_;
  TempHome home_;
  DevServer dev_;
  PrivateBus bus_;
  NotificationService notifications_;
  unsigned short debug_port_ = free_tcp_port();
  std::unique_ptr<CdpPage> page_;
};

// Signed in at start: a notification says where Heron is; opening it shows the window, which
// holds the tray's choices: pairing, Sign out, and Quit on the sign-in form that follows.
TEST_F(NoTray, TheNoticeOpensTheWindowWithTheTraysChoices) {
  store_desktop_sign_in(dev_, home_, kEmail, "heron-demo");
  auto bus = serve_notifications();
  ReceiverProcess r(env());
  ASSERT_TRUE(pump_until([&] { return !notifications_.shown.empty(); })) << r.output();
  const auto notice = notifications_.shown.front();
  EXPECT_EQ(notice.summary, "Heron is running");
  EXPECT_TRUE(notice.body.contains("no tray icon")) << notice.body.toStdString();
  EXPECT_EQ(notice.actions, (QStringList{"default", "Open Heron", "open", "Open Heron"}));
  EXPECT_EQ(notice.hints.value("desktop-entry").toString(), "heron-receiver");
  ASSERT_TRUE(r.wait_for("heron.ready signed_in=true")) << r.output();
  EXPECT_EQ(window(), 0u) << "a signed-in receiver showed its window at start";

  // Another program on the bus cannot open the window by claiming the notification's action.
  auto other = QDBusConnection::connectToBus(QString::fromStdString(bus_.address()), "other");
  invoke_action(other, notice.id, "default");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(window(), 0u);

  // The desktop hands over the click's activation token first, as the notification service does.
  auto token = QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                          "ActivationToken");
  token << notice.id << QString("no-tray-test-token");
  ASSERT_TRUE(bus.send(token));
  invoke_action(bus, notice.id, "open");
  ASSERT_TRUE(eventually([&] { return window() != 0; })) << r.output();
  const auto windows = child_pids(r.pid());
  ASSERT_EQ(windows.size(), 1u);
  std::ifstream environ("/proc/" + std::to_string(windows[0]) + "/environ");
  const std::string started_with((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
  EXPECT_NE(started_with.find(std::string("DESKTOP_STARTUP_ID=no-tray-test-token") + '\0'), std::string::npos)
      << "the window program was not handed the click's token";
  open_page();
  ASSERT_TRUE(page_->wait_true("!document.getElementById('account').hidden"));
  EXPECT_EQ(page_->evaluate("document.getElementById('account-email').textContent"), boost::json::value(kEmail));
  EXPECT_FALSE(shown("login-form"));
  EXPECT_EQ(page_->evaluate("heron.invoke('bootstrap').then(s => s.tray)"), boost::json::value(false));

  // Pairing from the window; closing it hides the window as from the tray, and the notice opens
  // it again.
  click("account-pair");
  ASSERT_TRUE(page_->wait_true("!document.getElementById('pairing-offer').hidden"));
  click("pairing-close");
  ASSERT_TRUE(eventually([&] { return window() == 0; })) << r.output();
  page_.reset();
  invoke_action(bus, notice.id, "default");
  ASSERT_TRUE(eventually([&] { return window() != 0; })) << r.output();
  open_page();
  ASSERT_TRUE(page_->wait_true("!document.getElementById('account').hidden"));

  click("account-signout");
  ASSERT_TRUE(page_->wait_true("!document.getElementById('login-form').hidden")) << r.output();
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(home_.auth_json()); })) << r.output();
  EXPECT_TRUE(shown("no-tray-footnote"));
  EXPECT_TRUE(r.wait_for("tray.signout")) << r.output();

  click("signin-quit");
  EXPECT_EQ(r.wait_exit(), std::optional<int>(0)) << r.output();
}

// The desktop file's actions: later launches with --sign-out and --quit reach the running
// receiver; with none running they start none, and signing out still forgets the stored sign-in.
TEST_F(NoTray, LaunchesSignOutAndQuitTheRunningReceiver) {
  store_desktop_sign_in(dev_, home_, kEmail, "heron-demo");
  ReceiverProcess r(env());
  ASSERT_TRUE(r.wait_for("heron.ready signed_in=true")) << r.output();
  // No notification service on this bus: the notice is lost, not the receiver.
  EXPECT_TRUE(r.wait_for("tray.notification_failed")) << r.output();

  EXPECT_EQ(launch({"--sign-out"}), std::optional<int>(0));
  ASSERT_TRUE(r.wait_for("tray.signout")) << r.output();
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(home_.auth_json()); }));
  EXPECT_TRUE(eventually([&] { return window() != 0; })) << "signing out did not show the sign-in window";

  EXPECT_EQ(launch({"--quit"}), std::optional<int>(0));
  EXPECT_EQ(r.wait_exit(), std::optional<int>(0)) << r.output();

  std::string said;
  EXPECT_EQ(launch({"--quit"}, &said), std::optional<int>(0));
  EXPECT_NE(said.find("no receiver is running"), std::string::npos) << said;
  store_desktop_sign_in(dev_, home_, kEmail, "heron-demo");
  EXPECT_EQ(launch({"--sign-out"}, &said), std::optional<int>(0));
  EXPECT_FALSE(std::filesystem::exists(home_.auth_json())) << said;
  EXPECT_FALSE(listening_at(receiver_socket_path(home_.path()))) << "a launch to quit left a receiver running";
}

}  // namespace
}  // namespace heron::test

#include "no_tray_test.moc"
