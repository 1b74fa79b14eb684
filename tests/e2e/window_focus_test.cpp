// The window under focus-stealing prevention, on real headless mutter and KWin: a window already
// shown, behind another, comes forward with the focus only with the token of the user's action.
// A launcher stand-in (a client of its own that takes a key press) asks the compositor for that
// token as the desktop's launcher would. The key press is the only input a headless compositor has:
// from a remote desktop session of Mutter's own, and on KWin from its portal's keyboard session
// (granted without a dialog).
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/wayland/portal.hpp"
#include "support/cdp_client.hpp"
#include "support/desktop_session.hpp"
#include "support/qt_wait.hpp"
#include "support/receiver_process.hpp"
#include "support/temp_home.hpp"

namespace heron::test {
namespace {

using namespace std::chrono_literals;

constexpr char kPage[] = "heron://app/";
constexpr char kRemoteDesktop[] = "org.gnome.Mutter.RemoteDesktop";
constexpr std::uint32_t kShiftL = 0xffe1;

// A key press and release through a remote desktop session of Mutter's own; its virtual keyboard
// is the seat's keyboard while the session lasts.
class MutterKeys {
 public:
  explicit MutterKeys(const std::string& bus_address)
      : bus_(QDBusConnection::connectToBus(QString::fromStdString(bus_address), "mutter-keys")) {
    auto created = bus_.call(QDBusMessage::createMethodCall(kRemoteDesktop, "/org/gnome/Mutter/RemoteDesktop",
                                                            kRemoteDesktop, "CreateSession"));
    if (created.type() != QDBusMessage::ReplyMessage) throw std::runtime_error(created.errorMessage().toStdString());
    session_ = created.arguments().value(0).value<QDBusObjectPath>().path();
    auto started = bus_.call(session_call("Start"));
    if (started.type() != QDBusMessage::ReplyMessage) throw std::runtime_error(started.errorMessage().toStdString());
  }
  ~MutterKeys() { bus_.call(session_call("Stop")); }

  void press_and_release(std::uint32_t keysym) {
    for (bool down : {true, false}) {
      auto key = session_call("NotifyKeyboardKeysym");
      key << keysym << down;
      bus_.call(key);
    }
  }

 private:
  QDBusMessage session_call(const char* method) const {
    return QDBusMessage::createMethodCall(kRemoteDesktop, session_, "org.gnome.Mutter.RemoteDesktop.Session", method);
  }

  QDBusConnection bus_;
  QString session_;
};

// KWin's portal posts the key.
class PortalKeys {
 public:
  PortalKeys() {
    auto opened = platform::wayland::PortalKeyboard::open({});
    if (!opened) throw std::runtime_error(opened.error());
    keyboard_ = std::move(*opened);
  }
  void press_and_release(std::uint32_t keysym) {
    for (bool down : {true, false}) (void)keyboard_->keysym(keysym, down);
  }

 private:
  std::unique_ptr<platform::wayland::PortalKeyboard> keyboard_;
};

class WindowFocus : public ::testing::TestWithParam<DesktopSession::Compositor> {};

TEST_P(WindowFocus, ALaunchersTokenBringsTheShownWindowForwardAndNoneDoesNot) {
  if (foreign_receiver_running()) GTEST_SKIP() << "a receiver already runs for this user; not disturbing it";
  core_app();
  DesktopSession session(GetParam());
  // This process asks for the portal on the session's bus.
  session.enter();
  std::map<std::string, std::string> env(session.environment().begin(), session.environment().end());
  const auto debug_port = free_tcp_port();
  env["QTWEBENGINE_REMOTE_DEBUGGING"] = "127.0.0.1:" + std::to_string(debug_port);
  env["HERON_API_BASE"] = "http://127.0.0.1:1";
  env["HERON_RELAY_WS"] = "ws://127.0.0.1:1/ws";
  env["NO_COLOR"] = "1";
  for (const auto& [name, value] : receiver_env("", env["HOME"])) {
    if (name.starts_with("QTWEBENGINE")) env[name] = value;
  }

  // Signed out: the window shows, and has the focus.
  ReceiverProcess receiver(env);
  CdpPage page(debug_port, kPage);
  ASSERT_TRUE(page.wait_true("document.readyState === 'complete' && typeof globalThis.heron === 'object'"));
  ASSERT_TRUE(page.wait_true("document.hasFocus()")) << receiver.output();

  // The user goes on in another program: the launcher, which then takes a key press.
  ChildProcess launcher(HERON_ACTIVATION_LAUNCHER, env, {"heron-receiver"});
  ASSERT_TRUE(launcher.wait_for("launcher: mapped")) << launcher.output();
  ASSERT_TRUE(page.wait_true("!document.hasFocus()")) << "the launcher's window did not take the focus";
  std::function<void()> press;
  std::optional<MutterKeys> mutter_keys;
  std::optional<PortalKeys> portal_keys;
  if (GetParam() == DesktopSession::Compositor::Mutter) {
    press = [&] { mutter_keys->press_and_release(kShiftL); };
    mutter_keys.emplace(env["DBUS_SESSION_BUS_ADDRESS"]);
  } else {
    press = [&] { portal_keys->press_and_release(kShiftL); };
    portal_keys.emplace();
  }
  // One key press, pressed again only while no token came of it (the virtual keyboard may not be
  // the seat's yet): a key pressed after the token was asked for would be input that came after it,
  // and rightly make the token too old to take the focus.
  std::string token;
  auto token_printed = [&] {
    const std::string out = launcher.output();
    if (auto at = out.find("token: "); at != std::string::npos) token = out.substr(at + 7, out.find('\n', at) - at - 7);
    return !token.empty();
  };
  for (int attempt = 0; attempt < 10 && !token_printed(); ++attempt) {
    press();
    pump_until(token_printed, 2'000);
  }
  ASSERT_FALSE(token.empty()) << launcher.output();

  // A launch without the desktop's token: the receiver asks Mutter for one of its own, which may not
  // take the focus from the window the user is in.
  auto untokened = env;
  ReceiverProcess second(untokened);
  EXPECT_EQ(second.wait_exit(), std::optional<int>(0)) << second.output();
  ASSERT_TRUE(receiver.wait_for("window.activation xdg=true")) << receiver.output();
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(page.evaluate("document.hasFocus()").as_bool()) << "the compositor applied no focus-stealing prevention here";

  // The launcher's token, as the desktop hands it to the program it starts.
  auto tokened = env;
  tokened["XDG_ACTIVATION_TOKEN"] = token;
  ReceiverProcess third(tokened);
  EXPECT_EQ(third.wait_exit(), std::optional<int>(0)) << third.output();
  EXPECT_TRUE(page.wait_true("document.hasFocus()")) << "the window did not come forward with the launcher's token\n"
                                                     << receiver.output();
}

INSTANTIATE_TEST_SUITE_P(Compositors, WindowFocus,
                         ::testing::Values(DesktopSession::Compositor::Mutter, DesktopSession::Compositor::KWin),
                         [](const auto& info) {
                           return info.param == DesktopSession::Compositor::Mutter ? "Mutter" : "KWin";
                         });

}  // namespace
}  // namespace heron::test
