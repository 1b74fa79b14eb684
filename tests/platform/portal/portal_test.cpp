// Keys through the RemoteDesktop portal, against our stand-in portal on a private session bus:
// the exact calls, the keysyms of every operation, the restore token kept, shown again and
// replaced, the notice before a dialog, a refusal, a session the desktop closes, a portal that goes
// away, and the paste through the portal's own clipboard. Otherwise the clipboard comes from a
// headless sway's data control, as on KDE Plasma.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/qt_wait.hpp"
#include "auth/credential_file.hpp"
#include "injector/edit_ops.hpp"
#include "platform/wayland/portal.hpp"
#include "platform/wayland/wayland_backend.hpp"
#include "support/sway.hpp"

namespace heron {
namespace {

using test::pump_until;

constexpr int kWaitMs = test::kQtWaitMs;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::vector<std::string> keysyms(std::initializer_list<std::pair<unsigned, int>> events) {
  std::vector<std::string> out;
  for (auto [sym, state] : events) out.push_back("Keysym " + std::to_string(sym) + " " + std::to_string(state));
  return out;
}

constexpr unsigned kCtrl = 0xffe3, kShift = 0xffe1, kTab = 0xff09, kReturn = 0xff0d, kBackSpace = 0xff08;

const std::string kAsked = "CreateSession";
std::string select_line(const std::string& persist, const std::string& token) {
  return "SelectDevices types=1 persist_mode=" + persist + " restore_token=" + token;
}

class PortalKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      sway_ = std::make_unique<test::Sway>();
    } catch (const std::exception& e) {
      start_error_ = e.what();
      return;
    }
    ASSERT_TRUE(dir_.isValid());
    setenv("XDG_RUNTIME_DIR", dir_.path().toUtf8().constData(), 1);
    setenv("WAYLAND_DISPLAY", sway_->wayland_display().c_str(), 1);
    static int argc = 1;
    static char name[] = "portal_test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QCoreApplication>(argc, argv);

    // The private session bus, set before anything in this process asks for the session bus.
    const QString address = "unix:path=" + dir_.filePath("bus");
    bus_ = std::make_unique<QProcess>();
    bus_->start("dbus-daemon", {"--config-file=" HERON_PRIVATE_BUS_CONFIG, "--nofork", "--nopidfile", "--address=" + address, "--print-address=1"});
    ASSERT_TRUE(pump_until([] { return bus_->canReadLine() || bus_->state() == QProcess::NotRunning; }));
    ASSERT_EQ(bus_->state(), QProcess::Running) << "dbus-daemon did not start";
    setenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8().constData(), 1);
  }

  static void TearDownTestSuite() {
    if (bus_) {
      bus_->kill();
      bus_->waitForFinished();
    }
    bus_.reset();
    app_.reset();
    sway_.reset();
  }

  void SetUp() override {
    // Never a skip: a suite that quietly runs nothing would hide every fault of the route.
    if (!sway_) FAIL() << "headless sway cannot start here: " << start_error_;
    ASSERT_TRUE(home_.isValid());
    setenv("HOME", home_.path().toUtf8().constData(), 1);
  }

  void TearDown() override {
    backend_.reset();
    stop_portal();
  }

  void start_portal(QStringList args) {
    stop_portal();
    log_ = home_.filePath(QString("portal-%1.log").arg(++portals_));
    portal_ = std::make_unique<QProcess>();
    portal_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    portal_->start(HERON_PORTAL_STANDIN_PATH, QStringList{"--log", log_} + args);
    ASSERT_TRUE(pump_until([&] { return portal_->readAllStandardOutput().contains("portal: ready") ||
                                        portal_->state() == QProcess::NotRunning; }));
    ASSERT_EQ(portal_->state(), QProcess::Running) << "the stand-in portal did not start";
  }

  void stop_portal() {
    if (!portal_) return;
    portal_->kill();
    portal_->waitForFinished(kWaitMs);
    portal_.reset();
  }

  // A backend as one run of the receiver has it; its notices are counted in notices_.
  void make_backend(platform::wayland::Route route = platform::wayland::Route::Portal) {
    backend_.reset();
    backend_ = platform::wayland::make_wayland_backend(route, token_file(), [this](std::string_view title,
                                                                                   std::string_view text) {
                 notices_.push_back(std::string(title) + ": " + std::string(text));
               }).backend;
  }

  // The desktop closes the session (the screen locked, the grant revoked): at once, or after that
  // many more keys. Our event loop then runs, as the receiver's does between operations.
  void close_session(unsigned after_keys = 0) {
    auto m = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                            "org.heron.PortalStandin", "CloseSession");
    m.setArguments({after_keys});
    ASSERT_EQ(QDBusConnection::sessionBus().call(m).type(), QDBusMessage::ReplyMessage);
    QCoreApplication::processEvents();
  }

  long count(const std::string& line) const {
    auto seen = calls();
    return std::count(seen.begin(), seen.end(), line);
  }

  // The calls the stand-in has seen since `from` (a count of earlier lines).
  std::vector<std::string> calls(std::size_t from = 0) const {
    auto all = lines_of(read_file(log_.toStdString()));
    return from < all.size() ? std::vector<std::string>(all.begin() + static_cast<long>(from), all.end())
                             : std::vector<std::string>{};
  }

  void perform(const DesktopOp& op) {
    auto r = perform_op(op, *backend_);
    ASSERT_TRUE(r) << describe(op) << ": " << r.error().text();
  }

  std::filesystem::path token_file() const { return *beside_auth_file("remote-desktop.token"); }

  static inline std::unique_ptr<test::Sway> sway_;
  static inline std::string start_error_;
  static inline QTemporaryDir dir_;
  static inline std::unique_ptr<QCoreApplication> app_;
  static inline std::unique_ptr<QProcess> bus_;
  QTemporaryDir home_;
  QString log_;
  int portals_ = 0;
  std::vector<std::string> notices_;
  std::unique_ptr<QProcess> portal_;
  std::unique_ptr<InjectBackend> backend_;
};

// The test's bus must never start what is installed on the machine: a real desktop portal would
// take the name our stand-in needs.
TEST_F(PortalKeys, ThePrivateBusStartsNoServiceOfTheMachine) {
  auto names = QDBusConnection::sessionBus().interface()->activatableServiceNames();
  ASSERT_TRUE(names.isValid()) << names.error().message().toStdString();
  EXPECT_EQ(names.value().join(' ').toStdString(), "org.freedesktop.DBus");
}

TEST_F(PortalKeys, TheFirstOperationOpensTheSessionOnceAndKeepsTheRestoreToken) {
  start_portal({"--token", "token-1"});
  make_backend();
  perform(op::NewLine{});
  std::vector<std::string> expected = {kAsked, select_line("2", "-"), "Start", "Dialog"};
  for (auto& k : keysyms({{kReturn, 1}, {kReturn, 0}})) expected.push_back(k);
  EXPECT_EQ(calls(), expected);

  EXPECT_EQ(read_file(token_file()), "token-1");
  struct stat st{};
  ASSERT_EQ(stat(token_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  perform(op::NextField{});
  EXPECT_EQ(calls(expected.size()), keysyms({{kTab, 1}, {kTab, 0}})) << "the session is reused";

  backend_.reset();
  EXPECT_EQ(calls().back(), "Close") << "the session is closed with the backend";
}

TEST_F(PortalKeys, EveryOperationPostsItsKeysyms) {
  start_portal({"--token", "t"});
  make_backend();
  perform(op::NewLine{});  // opens the session
  struct Case {
    DesktopOp op;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {op::Backspace{BackspaceScope::Char, 2}, keysyms({{kBackSpace, 1}, {kBackSpace, 0}, {kBackSpace, 1}, {kBackSpace, 0}})},
      {op::Backspace{BackspaceScope::Word, 1}, keysyms({{kCtrl, 1}, {kBackSpace, 1}, {kBackSpace, 0}, {kCtrl, 0}})},
      {op::NewParagraph{}, keysyms({{kReturn, 1}, {kReturn, 0}, {kReturn, 1}, {kReturn, 0}})},
      {op::NextField{}, keysyms({{kTab, 1}, {kTab, 0}})},
      {op::PreviousField{}, keysyms({{kShift, 1}, {kTab, 1}, {kTab, 0}, {kShift, 0}})},
      {op::ClearField{}, keysyms({{kCtrl, 1}, {'a', 1}, {'a', 0}, {kCtrl, 0}, {kBackSpace, 1}, {kBackSpace, 0}})},
      {op::Insert{"h\xC3\xA9llo"}, keysyms({{kCtrl, 1}, {'v', 1}, {'v', 0}, {kCtrl, 0}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.op));
    auto before = calls().size();
    perform(c.op);
    EXPECT_EQ(calls(before), c.keys);
  }
}

// Each run of the receiver shows the token the last start handed out, which restores the grant
// without a dialog and is replaced by a new one; the notice comes before the one dialog only.
TEST_F(PortalKeys, EachStartSpendsTheTokenAndKeepsTheNextOne) {
  start_portal({"--token", "t"});
  const char* const kept[] = {"t", "t.2", "t.3"};
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    make_backend();  // the last run's session closed
    const auto before = calls().size();
    perform(op::NextField{});
    perform(op::NextField{});
    auto seen = calls(before);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[1], select_line("2", run == 0 ? "-" : kept[run - 1]));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "Dialog"), run == 0 ? 1 : 0);
    EXPECT_EQ(read_file(token_file()), kept[run]);
    struct stat st{};
    ASSERT_EQ(stat(token_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  ASSERT_EQ(notices_.size(), 1u) << "told once, before the first run's dialog";
  EXPECT_EQ(notices_[0],
            "Heron needs to type for you: Your desktop will ask whether Heron may control the keyboard. Allow it so "
            "dictated text reaches the focused field.");
  EXPECT_FALSE(std::filesystem::exists(token_file().string() + ".tmp"));
}

// A token that restores nothing is spent all the same: the answer's new token replaces it, or,
// with none (refused, or a grant that does not persist), the file goes and the next start asks
// plainly instead of showing a dead token forever.
TEST_F(PortalKeys, ATokenThePortalDoesNotKnowIsReplacedOrDropped) {
  struct Case {
    const char* name;
    QStringList portal;
    bool succeeds;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {"asked, allowed, new token", {"--token", "fresh"}, true, "fresh"},
      {"asked, allowed, no new token", {}, true, std::nullopt},
      {"asked, refused", {"--refuse"}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(token_file().parent_path());
    std::ofstream(token_file()) << "stale";
    start_portal(c.portal);
    make_backend();
    EXPECT_EQ(bool(perform_op(op::NextField{}, *backend_)), c.succeeds);
    ASSERT_GE(calls().size(), 4u);
    EXPECT_EQ(calls()[1], select_line("2", "stale"));
    EXPECT_EQ(calls()[3], "Dialog");
    if (c.kept) {
      EXPECT_EQ(read_file(token_file()), *c.kept);
    } else {
      EXPECT_FALSE(std::filesystem::exists(token_file()));
    }
  }
  // Without a token, the next run is asked plainly, and told why first.
  start_portal({"--token", "fresh"});
  notices_.clear();
  make_backend();
  perform(op::NextField{});
  EXPECT_EQ(calls()[1], select_line("2", "-"));
  EXPECT_EQ(notices_.size(), 1u);
}

// The notice comes before a start that will ask: a version 1 portal keeps no grant and asks every
// time (the notice still only once per run), except KDE Plasma's, which grants without asking.
TEST_F(PortalKeys, AVersionOnePortalIsAskedWithoutPersistenceAndToldOncePerRun) {
  struct Case {
    const char* desktop;
    std::size_t notices;
  };
  for (const Case& c : {Case{"GNOME", 1}, Case{"KDE", 0}}) {
    SCOPED_TRACE(c.desktop);
    setenv("XDG_CURRENT_DESKTOP", c.desktop, 1);
    notices_.clear();
    start_portal({"--version", "1", "--token", "unused"});
    make_backend();
    perform(op::NextField{});
    close_session();
    perform(op::NextField{});
    unsetenv("XDG_CURRENT_DESKTOP");
    ASSERT_GE(calls().size(), 2u);
    EXPECT_EQ(calls()[1], select_line("-", "-"));
    EXPECT_EQ(count(kAsked), 2);
    EXPECT_FALSE(std::filesystem::exists(token_file()));
    EXPECT_EQ(notices_.size(), c.notices);
  }
}

// GNOME ends remote desktop sessions when the screen locks, and the user may revoke the grant. A
// session closed between two operations is opened again by the next (with the kept token, without
// asking); one closed during an operation fails it with the reason, and the next one opens anew.
TEST_F(PortalKeys, ASessionTheDesktopClosesIsOpenedAgainByTheNextOperation) {
  start_portal({"--token", "t"});
  make_backend();
  perform(op::NewLine{});
  close_session();
  perform(op::NewLine{});
  EXPECT_EQ(count(kAsked), 2);
  EXPECT_EQ(count("Dialog"), 1) << "the kept token restores the grant";

  close_session(1);
  auto before = calls().size();
  auto r = perform_op(op::ClearField{}, *backend_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().detail.find("wayland: the desktop ended the remote desktop session"), std::string::npos)
      << r.error().detail;
  auto seen = calls(before);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], "Keysym " + std::to_string(kCtrl) + " 1");
  EXPECT_EQ(seen.size(), 2u) << "nothing more is posted once the session is gone";

  before = calls().size();
  perform(op::NextField{});
  seen = calls(before);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], kAsked);
  EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()), keysyms({{kTab, 1}, {kTab, 0}}));
}

// Where the portal has a clipboard of its own, it is asked for before the start and the text is
// pasted through it, whatever its characters; the user's clipboard, every format, is put back once
// the field has read ours.
TEST_F(PortalKeys, ThePortalsClipboardPastesAnyTextAndPutsTheUsersBack) {
  start_portal({"--token", "t", "--clipboard", "--user-clipboard", "text/plain;charset=utf-8", "kept text",
                "--user-clipboard", "image/png", "PNG-DATA"});
  make_backend(platform::wayland::Route::PortalSessionClipboard);
  for (const std::string text : {"na\xC3\xAFve \xE2\x80\x94 \xD0\xB4\xD0\xB0", "\xF0\x9F\x91\x8B hi"}) {
    SCOPED_TRACE(text);
    const auto before = calls().size();
    perform(op::Insert{text});
    // Copies of the restored formats are taken by the desktop once offered, from our event loop.
    ASSERT_TRUE(pump_until([&] {
      auto seen = calls(before);
      return std::count(seen.begin(), seen.end(), "Copied image/png PNG-DATA") == 1 &&
             std::count(seen.begin(), seen.end(), "Copied text/plain;charset=utf-8 kept text") == 1;
    })) << testing::PrintToString(calls(before));
    auto seen = calls(before);
    auto pasted = std::find(seen.begin(), seen.end(), "Pasted " + text);
    ASSERT_NE(pasted, seen.end()) << testing::PrintToString(seen);
    auto restored = std::find(seen.begin(), seen.end(), "Copied image/png PNG-DATA");
    EXPECT_LT(pasted, restored) << "put back only after the field read ours";
  }
  auto seen = calls();
  auto request = std::find(seen.begin(), seen.end(), "RequestClipboard");
  ASSERT_NE(request, seen.end());
  EXPECT_EQ(*(request + 1), "Start");
  EXPECT_EQ(count(kAsked), 1);
}

TEST_F(PortalKeys, ARefusalFailsTheOperationAndTheNextOneAsksAgain) {
  start_portal({"--refuse"});
  make_backend();
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto r = perform_op(op::NewLine{}, *backend_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, InjectError::Kind::Init);
    EXPECT_TRUE(r.error().detail.starts_with("wayland: the user refused keyboard access")) << r.error().detail;
  }
  auto seen = calls();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), kAsked), 2);
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](auto& l) { return l.starts_with("Keysym"); }), 0);
}

TEST_F(PortalKeys, APortalThatGoesAwayIsAskedAgainWhenBack) {
  start_portal({"--token", "token-1"});
  make_backend();
  perform(op::NewLine{});
  stop_portal();

  auto r = perform_op(op::NewLine{}, *backend_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "init: wayland: the compositor offers neither a virtual keyboard nor the remote desktop portal");

  start_portal({"--token", "token-2"});
  perform(op::NewLine{});
  auto seen = calls();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], kAsked);
  EXPECT_EQ(seen[1], select_line("2", "token-1"));
  EXPECT_EQ(read_file(token_file()), "token-2");
}

TEST_F(PortalKeys, WithoutAClipboardTheTextIsTypedWhenTheLayoutHasEveryCharacter) {
  // The seat's keyboard is a virtual keyboard with the receiver's own keymap: letters, Return,
  // Tab and BackSpace, nothing else.
  auto keyboard_owner = platform::wayland::make_wayland_backend(platform::wayland::Route::Auto).backend;
  ASSERT_TRUE(keyboard_owner->create_synth());
  start_portal({"--token", "t"});
  make_backend(platform::wayland::Route::PortalTyping);
  perform(op::NewLine{});  // opens the session

  auto before = calls().size();
  perform(op::Insert{"Hi\tyou\n"});
  EXPECT_EQ(calls(before), keysyms({{'H', 1}, {'H', 0}, {'i', 1}, {'i', 0}, {kTab, 1}, {kTab, 0}, {'y', 1}, {'y', 0},
                                    {'o', 1}, {'o', 0}, {'u', 1}, {'u', 0}, {kReturn, 1}, {kReturn, 0}}))
      << "typed one keysym at a time, without the Control of the paste";

  before = calls().size();
  for (const char* text : {"h\xC3\xA9llo", "two words"}) {
    auto r = perform_op(op::Insert{text}, *backend_);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, InjectError::Kind::Clipboard);
    EXPECT_TRUE(r.error().detail.starts_with("wayland: no clipboard access, and the keyboard layout cannot type"))
        << r.error().detail;
  }
  EXPECT_EQ(calls(before), std::vector<std::string>{}) << "nothing is typed when a character cannot be";

  before = calls().size();
  perform(op::ClearField{});
  EXPECT_EQ(calls(before), keysyms({{kCtrl, 1}, {'a', 1}, {'a', 0}, {kCtrl, 0}, {kBackSpace, 1}, {kBackSpace, 0}}))
      << "Control is held back only for a pending text";
}

// Typing goes from a thread of its own: the main thread's event loop keeps running meanwhile, and a
// stop (Sign out, the connection ended) ends it between two keys with nothing left held.
TEST_F(PortalKeys, TypingKeepsTheEventLoopRunningAndStopsBetweenKeys) {
  auto keyboard_owner = platform::wayland::make_wayland_backend(platform::wayland::Route::Auto).backend;
  ASSERT_TRUE(keyboard_owner->create_synth());
  start_portal({"--token", "t"});
  make_backend(platform::wayland::Route::PortalTyping);
  perform(op::NewLine{});  // opens the session

  const auto before = calls().size();
  int ticks = 0;
  QTimer ticking;
  QObject::connect(&ticking, &QTimer::timeout, [&] { ++ticks; });
  ticking.start(1);
  const std::string text(2000, 'a');
  auto r = perform_op(op::Insert{text}, *backend_, [&] { return calls().size() >= before + 20; });
  ticking.stop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, InjectError::Kind::Stopped);
  EXPECT_GT(ticks, 0) << "the event loop ran while the keys went out";

  auto seen = calls(before);
  EXPECT_LT(seen.size(), 2 * text.size()) << "stopped before the end";
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "Keysym " + std::to_string(unsigned{'a'}) + " 0") << "the last key is released";
}

}  // namespace
}  // namespace heron
