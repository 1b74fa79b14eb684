// The portal route on a real GNOME compositor (headless mutter, xdg-desktop-portal-gnome): what
// the user answers in the portal's dialog, and what happens when the portal goes away. The
// operations themselves are the conformance suite's (desktop_conformance_test.cpp).
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QTimer>
#include <memory>
#include <string>

#include "injector/edit_ops.hpp"
#include "platform/desktop_backend.hpp"
#include "platform/probe_window.hpp"
#include "support/desktop_session.hpp"
#include "support/portal_dialog.hpp"
#include "support/qt_wait.hpp"

namespace heron {
namespace {

using test::PortalDialog;

class GnomePortal : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      session_ = std::make_unique<test::DesktopSession>(test::DesktopSession::Compositor::Mutter);
    } catch (const std::exception& e) {
      FAIL() << "headless mutter cannot start here: " << e.what();  // never a skip
    }
    session_->enter();
    static int argc = 1;
    static char name[] = "gnome_portal_test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QCoreApplication>(argc, argv);
    QObject::connect(&answering_, &QTimer::timeout, [this] {
      if (dialog_ && dialog_->answer_if_open()) ++dialogs_;
    });
    backend_ = platform::make_desktop_backend();
  }

  void TearDown() override {
    backend_.reset();
    answering_.stop();
    app_.reset();
    session_.reset();
  }

  // The user's answer to every dialog from now on, until the keys are granted.
  void answer(PortalDialog::Answer a) {
    dialog_ = std::make_unique<PortalDialog>(a);
    answering_.start(200);
  }

  // The headless compositor announces a keyboard only once the first key came from the portal's
  // device, and that key is lost: a Shift first, as a user's own keyboard would have made it exist.
  // Once granted, no more looking for dialogs: each look holds the event loop that answers the
  // target's paste.
  ::testing::AssertionResult granted() {
    auto keys = backend_->create_synth();
    answering_.stop();
    if (!keys) return ::testing::AssertionFailure() << keys.error();
    if (auto r = (*keys)->click(NamedKey::Shift); !r) return ::testing::AssertionFailure() << r.error();
    return ::testing::AssertionSuccess();
  }

  std::unique_ptr<test::DesktopSession> session_;
  std::unique_ptr<QCoreApplication> app_;
  std::unique_ptr<PortalDialog> dialog_;
  QTimer answering_;
  int dialogs_ = 0;
  std::unique_ptr<InjectBackend> backend_;
};

TEST_F(GnomePortal, ARefusalFailsTheOperationTypesNothingAndTheNextOneAsksAgain) {
  test::ProbeWindow probe;
  probe.start("a");
  answer(PortalDialog::Answer::Refuse);
  auto refused = perform_op(op::Insert{"b"}, *backend_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, InjectError::Kind::Init);
  EXPECT_TRUE(refused.error().detail.starts_with("wayland: the user refused keyboard access")) << refused.error().detail;
  EXPECT_EQ(dialogs_, 1);

  answer(PortalDialog::Answer::Allow);
  ASSERT_TRUE(granted());
  EXPECT_EQ(dialogs_, 2);
  auto allowed = perform_op(op::Insert{"b"}, *backend_);
  ASSERT_TRUE(allowed) << allowed.error().text();
  EXPECT_TRUE(probe.shows("text", "ab"));
}

// The portal restarting (the user's session bus restarted it, or it crashed) ends our session; the
// next operation opens a new one, asking the user again, instead of failing on the dead one.
TEST_F(GnomePortal, APortalThatWentAwayIsAskedAgainOnTheNextOperation) {
  test::ProbeWindow probe;
  probe.start();
  answer(PortalDialog::Answer::Allow);
  ASSERT_TRUE(granted());
  auto first = perform_op(op::Insert{"one"}, *backend_);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(probe.shows("text", "one"));

  auto bus = QDBusConnection::sessionBus().interface();
  QDBusReply<uint> pid = bus->servicePid("org.freedesktop.portal.Desktop");
  ASSERT_TRUE(pid.isValid());
  ASSERT_EQ(kill(static_cast<pid_t>(pid.value()), SIGKILL), 0);
  ASSERT_TRUE(test::pump_until([&] { return !bus->isServiceRegistered("org.freedesktop.portal.Desktop").value(); }));

  answer(PortalDialog::Answer::Allow);
  ASSERT_TRUE(granted());
  EXPECT_EQ(dialogs_, 2);
  auto second = perform_op(op::Insert{" two"}, *backend_);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(probe.shows("text", "one two"));
}

}  // namespace
}  // namespace heron
