// The edit operations end to end on a real Wayland compositor (headless sway): the virtual
// keyboard and the data-control clipboard of this process type into the probe window running on
// Qt's Wayland platform, and wl-paste / wl-copy use the clipboard as any application would.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <boost/json.hpp>
#include <memory>
#include <optional>
#include <string>

#include "support/qt_wait.hpp"
#include "injector/edit_ops.hpp"
#include "platform/desktop_backend.hpp"
#include "support/log_capture.hpp"
#include "support/sway.hpp"
#include "support/xvfb.hpp"

namespace heron {
namespace {

using test::pump_until;
using test::run_tool;

constexpr int kWaitMs = test::kQtWaitMs;

// The clipboard as another application reads it; nullopt when it is empty.
std::optional<std::string> clipboard_text(const QString& type = "text/plain;charset=utf-8") {
  auto r = run_tool("wl-paste", {"--no-newline", "--type", type});
  if (r.exit_code != 0) return std::nullopt;
  return r.out;
}

std::string clipboard_types() { return run_tool("wl-paste", {"--list-types"}).out; }

// Copies `text` the way another application does: wl-copy serves it from then on.
void copy_elsewhere(const std::string& text) {
  ASSERT_EQ(run_tool("wl-copy", {"--type", "text/plain;charset=utf-8"}, text).exit_code, 0);
  ASSERT_TRUE(pump_until([&] { return clipboard_text() == text; })) << "wl-copy never offered " << text;
}

// The app id of the focused window in sway's layout tree (swaymsg -t get_tree), empty for none.
std::string focused_app_id(const std::string& tree) {
  boost::system::error_code ec;
  auto root = boost::json::parse(tree, ec);
  if (ec) return {};
  std::vector<const boost::json::value*> todo{&root};
  while (!todo.empty()) {
    const auto* node = todo.back()->if_object();
    todo.pop_back();
    if (!node) continue;
    if (const auto* focused = node->if_contains("focused"); focused && focused->is_bool() && focused->as_bool()) {
      const auto* app_id = node->if_contains("app_id");
      return app_id && app_id->is_string() ? std::string(app_id->as_string()) : std::string();
    }
    for (const char* children : {"nodes", "floating_nodes"}) {
      if (const auto* list = node->if_contains(children); list && list->is_array()) {
        for (const auto& child : list->as_array()) todo.push_back(&child);
      }
    }
  }
  return {};
}

class WaylandInject : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      sway_ = std::make_unique<test::Sway>("input * xkb_layout ru");
    } catch (const std::exception& e) {
      start_error_ = e.what();
      return;
    }
    ASSERT_TRUE(runtime_.isValid());
    setenv("XDG_RUNTIME_DIR", runtime_.path().toUtf8().constData(), 1);
    setenv("WAYLAND_DISPLAY", sway_->wayland_display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "wayland", 1);
    unsetenv("DISPLAY");
    static int argc = 1;
    static char name[] = "wayland_inject_test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QCoreApplication>(argc, argv);
    backend_ = platform::make_desktop_backend();
    // A desktop always has a keyboard; the headless compositor has none until ours exists, and a
    // window started before that would learn of it only after our first keys.
    auto keys = backend_->create_synth();
    ASSERT_TRUE(keys) << keys.error();
  }

  static void TearDownTestSuite() {
    backend_.reset();
    app_.reset();
    sway_.reset();
  }

  void SetUp() override {
    // Never a skip: a suite that quietly runs nothing would hide every fault of the route.
    if (!sway_) FAIL() << "headless sway cannot start here: " << start_error_;
  }

  void TearDown() override {
    if (probe_.state() != QProcess::NotRunning) {
      probe_.kill();
      probe_.waitForFinished(kWaitMs);
    }
  }

  // Starts a fresh probe window whose first field holds `initial` and has the focus.
  void start_probe(const QString& initial = {}) {
    ASSERT_TRUE(dir_.isValid());
    probe_.setProgram(HERON_PROBE_PATH);
    probe_.setArguments({"--text-file", path("text"), "--focus-file", path("focus"), "--initial", initial});
    probe_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    probe_.start();
    ASSERT_TRUE(pump_until([&] { return probe_.readAllStandardOutput().contains("probe: ready") || failed(); }))
        << "the probe window did not get the focus";
    ASSERT_FALSE(failed()) << "the probe exited";
  }

  bool failed() const { return probe_.state() == QProcess::NotRunning; }
  QString path(const char* name) const { return dir_.filePath(name); }

  std::string probe_file(const char* name) const {
    QFile f(path(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string("<unreadable>");
  }

  ::testing::AssertionResult probe_shows(const char* name, const std::string& expected) {
    std::string seen;
    if (pump_until([&] { return (seen = probe_file(name)) == expected; })) return ::testing::AssertionSuccess();
    if (seen.size() > 200) seen = seen.substr(0, 200) + "… (" + std::to_string(seen.size()) + " bytes)";
    return ::testing::AssertionFailure() << name << " is \"" << seen << "\", expected " << expected.size()
                                         << " bytes: \"" << expected.substr(0, 200) << "\"";
  }

  void perform(const DesktopOp& op) {
    auto r = perform_op(op, *backend_);
    ASSERT_TRUE(r) << describe(op) << ": " << r.error().text();
  }

  static inline std::unique_ptr<test::Sway> sway_;
  static inline std::string start_error_;
  static inline QTemporaryDir runtime_;
  static inline std::unique_ptr<QCoreApplication> app_;
  static inline std::unique_ptr<InjectBackend> backend_;
  QTemporaryDir dir_;
  QProcess probe_;
};


// Whatever the clipboard offered comes back after an insert, byte for byte under every type; a
// clipboard too large to keep is said to be lost in the log instead of being passed off as kept.
TEST_F(WaylandInject, EveryTypeOfTheClipboardComesBackAfterAnInsert) {
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  for (int i = 0; i < 5000; ++i) png += static_cast<char>(i * 7);
  struct Case {
    std::string type;
    std::string content;
    bool kept;
  };
  const Case cases[] = {
      {"image/png", png, true},
      {"text/html", "<p>caf\xC3\xA9 <b>bold</b></p>", true},
      {"image/bmp", std::string(17 * 1024 * 1024, 'b'), false},  // beyond the 16 MiB kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    start_probe();
    test::LogCapture logs;
    const QString type = QString::fromStdString(c.type);
    ASSERT_EQ(run_tool("wl-copy", {"--type", type}, c.content).exit_code, 0);
    ASSERT_TRUE(pump_until([&] { return clipboard_text(type) == c.content; })) << "wl-copy never offered it";
    perform(op::Insert{"hello"});
    EXPECT_TRUE(probe_shows("text", "hello"));
    if (c.kept) {
      auto back = clipboard_text(type);
      EXPECT_TRUE(back == c.content) << "came back as " << (back ? std::to_string(back->size()) + " bytes" : "nothing");
      EXPECT_NE(clipboard_types().find(c.type), std::string::npos);
      EXPECT_TRUE(logs.matching("clipboard_not_saved_whole").empty());
    } else {
      EXPECT_EQ(logs.matching("clipboard_not_saved_whole"),
                std::vector<std::string>{" WARN heron_receiver_lib::injector: injector.clipboard_not_saved_whole lost=\"" +
                                         c.type + "\""});
      EXPECT_EQ(clipboard_text(type), std::nullopt);
    }
    probe_.kill();
    probe_.waitForFinished(kWaitMs);
  }
}

TEST_F(WaylandInject, NonAsciiAndLongTextGoInOnePasteAndAnEmptyClipboardStaysEmpty) {
  start_probe();
  (*backend_->open_pasteboard())->clear();
  ASSERT_EQ(clipboard_text(), std::nullopt);
  const std::string text = "first line\nsecond line \xF0\x9F\x98\x80 caf\xC3\xA9 \xD0\xB4\xD0\xB0";
  perform(op::Insert{text});
  EXPECT_TRUE(probe_shows("text", text));
  EXPECT_EQ(clipboard_text(), std::nullopt);

  std::string long_text;
  for (int i = 0; long_text.size() < 10'000; ++i) long_text += "word" + std::to_string(i % 10) + " ";
  long_text.resize(10'000);
  perform(op::Insert{long_text});
  EXPECT_TRUE(probe_shows("text", text + long_text));
}





TEST_F(WaylandInject, DiscardingTheKeyboardReleasesTheKeysItHolds) {
  start_probe();
  auto keys = backend_->create_synth();
  ASSERT_TRUE(keys) << keys.error();
  ASSERT_TRUE((*keys)->press(NamedKey::Shift));
  ASSERT_TRUE((*keys)->click(U'b'));
  ASSERT_TRUE(probe_shows("text", "B")) << "Shift is held";
  keys->reset();
  auto next = backend_->create_synth();
  ASSERT_TRUE(next) << next.error();
  ASSERT_TRUE((*next)->click(U'b'));
  EXPECT_TRUE(probe_shows("text", "Bb")) << "Shift was released with the first synthesiser";
}

TEST_F(WaylandInject, TransientTextIsMarkedAndACopyByTheUserIsNoLongerOurs) {
  auto board = backend_->open_pasteboard();
  ASSERT_TRUE(board) << board.error();
  ASSERT_TRUE((*board)->write_text("dictated", Retention::Transient));
  EXPECT_EQ(clipboard_text(), "dictated");
  EXPECT_EQ(clipboard_text("x-kde-passwordManagerHint"), "secret");
  EXPECT_NE(clipboard_types().find("x-kde-passwordManagerHint"), std::string::npos);
  EXPECT_TRUE((*board)->holds_last_write());

  ASSERT_TRUE((*board)->write_text("restored", Retention::Ordinary));
  EXPECT_EQ(clipboard_text(), "restored");
  EXPECT_EQ(clipboard_types().find("x-kde-passwordManagerHint"), std::string::npos) << "a restored copy is ordinary";
  EXPECT_TRUE((*board)->holds_last_write());

  copy_elsewhere("the user's");
  EXPECT_FALSE((*board)->holds_last_write());
  EXPECT_EQ((*board)->read_text(), "the user's");
}

TEST_F(WaylandInject, TheRouteIsLoggedOnceWhenTheBackendIsMade) {
  test::LogCapture capture;
  auto backend = platform::make_desktop_backend();
  auto lines = capture.matching("injector.route");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("INFO"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("route=\"wayland virtual keyboard\""), std::string::npos) << lines[0];
}

// A terminal is told apart by its app id (foot's is "foot") and gets its own keys: the paste on
// Control+Shift+V, Control+W for a word, Control+U for the line. cat runs with echo off, writing to
// a file; it has not asked for bracketed paste, so a line break inside a text is an Enter, as typed.
TEST_F(WaylandInject, TerminalsReceiveTextNewLinesAndLineEditing) {
  copy_elsewhere("X");
  const QString out = path("foot");
  QProcess terminal;
  terminal.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  terminal.start("foot", {"sh", "-c", "stty -echo; exec cat > \"$0\"", out});
  ASSERT_TRUE(terminal.waitForStarted(kWaitMs));
  // The file exists once the shell has turned echo off; sway gives the window the focus once mapped.
  ASSERT_TRUE(pump_until([&] {
    return (QFile::exists(out) && focused_app_id(sway_->tree()) == "foot") || terminal.state() == QProcess::NotRunning;
  })) << "foot never had the focus";
  ASSERT_EQ(terminal.state(), QProcess::Running) << "foot exited";
  auto written = [&] {
    QFile f(out);
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
  };

  perform(op::Insert{"echo hello junk"});
  perform(op::Backspace{BackspaceScope::Word, 1});
  perform(op::Backspace{BackspaceScope::Char, 1});
  perform(op::NewLine{});
  perform(op::Insert{"discard me"});
  perform(op::ClearField{});
  perform(op::Insert{"second"});
  perform(op::NewParagraph{});
  perform(op::Insert{"two\nlines"});
  perform(op::NewLine{});
  const std::string expected = "echo hello\nsecond\n\ntwo\nlines\n";
  EXPECT_TRUE(pump_until([&] { return written() == expected; })) << "the terminal's cat wrote \"" << written() << "\"";
  EXPECT_EQ(clipboard_text(), "X");
  terminal.kill();
  terminal.waitForFinished(kWaitMs);
}

// A login manager may say "wayland" in XDG_SESSION_TYPE and leave WAYLAND_DISPLAY empty: the
// compositor's socket is then wayland-0 in XDG_RUNTIME_DIR, and the session is a Wayland one
// whatever DISPLAY says (XWayland sets it), so the Wayland route types there.
TEST_F(WaylandInject, AWaylandSessionWithAnEmptyWaylandDisplayTakesTheWaylandRoute) {
  start_probe("b");
  QTemporaryDir runtime;
  ASSERT_TRUE(runtime.isValid());
  ASSERT_EQ(::symlink(sway_->wayland_display().c_str(), runtime.filePath("wayland-0").toUtf8().constData()), 0);
  test::Xvfb xwayland;
  test::ScopedEnv display("DISPLAY", xwayland.display().c_str());
  test::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path().toUtf8().constData());
  test::ScopedEnv wayland("WAYLAND_DISPLAY", "");
  test::ScopedEnv session("XDG_SESSION_TYPE", "wayland");
  test::LogCapture capture;
  auto backend = platform::make_desktop_backend();
  auto lines = capture.matching("injector.route");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("route=\"wayland virtual keyboard\""), std::string::npos) << lines[0];
  auto r = perform_op(op::NewLine{}, *backend);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(probe_shows("text", "b\n"));
}

TEST_F(WaylandInject, ACompositorOutOfReachFailsTheOperationAndIsTriedAgainNextTime) {
  std::unique_ptr<InjectBackend> backend;
  {
    test::ScopedEnv gone("WAYLAND_DISPLAY", "/nonexistent/wayland-9");
    test::LogCapture capture;
    backend = platform::make_desktop_backend();
    EXPECT_EQ(capture.matching("injector.route").size(), 1u);
    EXPECT_EQ(capture.matching("WARN").size(), 1u);
    auto r = perform_op(op::NewLine{}, *backend);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, InjectError::Kind::Init);
    EXPECT_TRUE(r.error().detail.starts_with("wayland: cannot connect to the compositor at /nonexistent/wayland-9"))
        << r.error().detail;
  }
  // The compositor is reachable again: the same backend connects on the next operation.
  start_probe("b");
  perform_op(op::NewLine{}, *backend).value();
  EXPECT_TRUE(probe_shows("text", "b\n"));
}

}  // namespace
}  // namespace heron
