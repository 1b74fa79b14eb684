// Waking from sleep: the signed-in receiver on a private D-Bus bus standing in for the system bus.
// The test plays logind (it owns org.freedesktop.login1 there) and emits PrepareForSleep; the
// receiver must replace its relay connection at once, and ignore the same signal from anyone else.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <boost/json.hpp>
#include <filesystem>
#include <thread>

#include "auth/credential_file.hpp"
#include "support/devserver.hpp"
#include "support/private_bus.hpp"
#include "support/qt_wait.hpp"
#include "support/receiver_process.hpp"
#include "support/temp_home.hpp"
#include "support/xvfb.hpp"

namespace heron::test {
namespace {

using namespace std::chrono_literals;

class ReceiverWake : public ::testing::Test {
 protected:
  void SetUp() override {
    if (foreign_receiver_running()) GTEST_SKIP() << "a receiver already runs for this user; not disturbing it";
    core_app();
    ASSERT_TRUE(bus_.ready()) << "dbus-daemon did not start";
  }

  void sign_in_on_disk() {
    store_desktop_sign_in(dev_, home_, "demo@heron.example", "heron-demo");
  }

  std::map<std::string, std::string> env(const std::string& system_bus) const {
    auto e = receiver_env(x_.display(), home_.path().string());
    e["HERON_RELAY_WS"] = dev_.ws_url();
    e["HERON_API_BASE"] = dev_.http_url();
    e["DBUS_SYSTEM_BUS_ADDRESS"] = system_bus;
    return e;
  }

  // A connection to the private bus under its own name; with `as_logind` it owns logind's name.
  QDBusConnection connect(const char* name, bool as_logind) {
    auto conn = QDBusConnection::connectToBus(QString::fromStdString(bus_.address()), name);
    EXPECT_TRUE(conn.isConnected()) << conn.lastError().message().toStdString();
    if (as_logind) {
      EXPECT_TRUE(conn.registerService("org.freedesktop.login1"));
    }
    return conn;
  }
  static void emit_prepare_for_sleep(QDBusConnection& conn, bool going_to_sleep) {
    auto signal = QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep");
    signal << going_to_sleep;
    ASSERT_TRUE(conn.send(signal));
    QCoreApplication::processEvents();
  }
  std::size_t desktops() const { return dev_.state().at("desktops").as_array().size(); }

  Xvfb x_;
  TempHome home_;
  DevServer dev_;
  PrivateBus bus_;
};

TEST_F(ReceiverWake, WakeFromLogindReplacesTheConnectionAndOthersAreIgnored) {
  sign_in_on_disk();
  auto logind = connect("logind", true);
  auto other = connect("other", false);
  ReceiverProcess r(env(bus_.address()));
  ASSERT_TRUE(r.wait_for("heron.ready signed_in=true")) << r.output();
  ASSERT_TRUE(dev_.wait_for_desktops("dev", 1)) << r.output();
  EXPECT_EQ(r.count("relay.wake_watch_unavailable"), 0u) << r.output();

  // Anyone on the bus can send a signal that looks like logind's: it must change nothing.
  emit_prepare_for_sleep(other, false);
  // Going to sleep changes nothing either.
  emit_prepare_for_sleep(logind, true);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(r.count("relay.resumed"), 0u) << r.output();
  EXPECT_EQ(desktops(), 1u);

  auto woke = std::chrono::steady_clock::now();
  emit_prepare_for_sleep(logind, false);
  ASSERT_TRUE(r.wait_for("relay.resumed", 1, 10s)) << r.output();
  ASSERT_TRUE(dev_.wait_for_desktops("dev", 2, 5s)) << "no new connection after the wake\n" << r.output();
  std::printf("new relay connection %lld ms after the wake\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - woke).count()));
  EXPECT_EQ(r.count("relay.connect_failed"), 0u) << r.output();
}

TEST_F(ReceiverWake, WithoutASystemBusTheReceiverRunsAndSaysSoOnce) {
  sign_in_on_disk();
  ReceiverProcess r(env("unix:path=" + (home_.path() / "no-such-bus").string()));
  ASSERT_TRUE(r.wait_for("heron.ready signed_in=true")) << r.output();
  ASSERT_TRUE(dev_.wait_for_desktops("dev", 1)) << r.output();
  auto record = r.output();
  EXPECT_EQ(r.count("relay.wake_watch_unavailable"), 1u) << record;
  EXPECT_NE(record.find("DEBUG"), std::string::npos);
}

}  // namespace
}  // namespace heron::test
