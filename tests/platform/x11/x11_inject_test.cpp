// The edit operations end to end on a real X server: the XTest keyboard and the Qt clipboard of
// this process type into the probe window, and xclip reads the clipboard as any application would.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QWindow>
#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include "support/log_capture.hpp"
#include "support/qt_wait.hpp"
#include "injector/edit_ops.hpp"
#include "platform/desktop_backend.hpp"
#include "support/xvfb.hpp"
#include "x11_suite.hpp"

namespace heron {
namespace {

using test::pump_until;
using test::run_tool;

constexpr int kWaitMs = test::kQtWaitMs;

// The clipboard's content as another application sees it; nullopt when nobody offers any.
std::optional<std::string> clipboard_text(const QString& target = "UTF8_STRING") {
  auto r = run_tool("xclip", {"-selection", "clipboard", "-o", "-t", target});
  if (r.exit_code != 0) return std::nullopt;
  return r.out;
}

// Puts `text` on the clipboard the way another application does: xclip owns it from then on.
// xclip's parent returns before its background child has taken the selection, so wait for that.
void copy_elsewhere(const std::string& text) {
  ASSERT_EQ(run_tool("xclip", {"-selection", "clipboard", "-i"}, text).exit_code, 0);
  ASSERT_TRUE(pump_until([&] { return clipboard_text() == text; })) << "xclip never offered " << text;
}

// Whether the X server has the key of `sym` down, asked on a connection of our own.
bool key_down(KeySym sym) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  char keys[32] = {};
  XQueryKeymap(d, keys);
  KeyCode code = XKeysymToKeycode(d, sym);
  XCloseDisplay(d);
  return (keys[code / 8] >> (code % 8)) & 1;
}

// Another X client on a connection of its own, with a small window: it plays applications that
// fetch the clipboard, on a thread of the test.
class OtherClient {
 public:
  OtherClient() : d_(XOpenDisplay(nullptr)) {
    if (!d_) return;
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 100, 100, 0, 0, 0);
    XSelectInput(d_, w_, KeyPressMask | PropertyChangeMask);
  }
  ~OtherClient() {
    if (d_) XCloseDisplay(d_);
  }
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;

  bool ok() const { return d_ != nullptr; }
  Display* display() const { return d_; }

  // Maps the window and gives it the keyboard focus.
  void take_focus() {
    XMapRaised(d_, w_);
    XSync(d_, False);
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    XSync(d_, False);
  }

  // The next event of the window, or false after `timeout`.
  bool next_event(XEvent& ev, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (XPending(d_)) {
        XNextEvent(d_, &ev);
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left.count()));
    }
  }

  // Asks for the selection's text as a pasting application does; nullopt when refused.
  std::optional<std::string> fetch(Atom selection, Time time = CurrentTime) {
    Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
    Atom property = XInternAtom(d_, "HERON_TEST_PASTE", False);
    XConvertSelection(d_, selection, utf8, property, w_, time);
    XEvent ev;
    while (next_event(ev, std::chrono::milliseconds(kWaitMs))) {
      if (ev.type != SelectionNotify) continue;
      if (ev.xselection.property == None) return std::nullopt;
      Atom type = None;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(d_, w_, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &n, &after, &data);
      std::string text(reinterpret_cast<char*>(data), n);
      if (data) XFree(data);
      return text;
    }
    return std::nullopt;
  }

  Atom clipboard() const { return XInternAtom(d_, "CLIPBOARD", False); }

 private:
  Display* d_;
  Window w_ = 0;
};

class X11Inject : public test::X11Suite {
 protected:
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

  // Waits until the probe's file reads `expected`; the last content seen otherwise.
  ::testing::AssertionResult probe_shows(const char* name, const std::string& expected) {
    std::string seen;
    if (pump_until([&] { return (seen = probe_file(name)) == expected; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << name << " is \"" << seen << "\", expected \"" << expected << "\"";
  }

  void perform(const DesktopOp& op) {
    auto r = perform_op(op, *backend_);
    ASSERT_TRUE(r) << describe(op) << ": " << r.error().text();
  }

  QTemporaryDir dir_;
  QProcess probe_;
};


// Whatever the clipboard offered comes back after an insert, byte for byte under every target; a
// clipboard too large to keep is said to be lost in the log instead of being passed off as kept.
TEST_F(X11Inject, EveryTargetOfTheClipboardComesBackAfterAnInsert) {
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  for (int i = 0; i < 5000; ++i) png += static_cast<char>(i * 7);
  struct Case {
    std::string target;
    std::string content;
    bool kept;
  };
  const Case cases[] = {
      {"image/png", png, true},
      {"text/html", "<p>caf\xC3\xA9 <b>bold</b></p>", true},
      {"image/bmp", std::string(17 * 1024 * 1024, 'b'), false},  // beyond the 16 MiB kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    start_probe();
    test::LogCapture logs;
    ASSERT_EQ(run_tool("xclip", {"-selection", "clipboard", "-i", "-t", QString::fromStdString(c.target)}, c.content)
                  .exit_code,
              0);
    ASSERT_TRUE(pump_until([&] { return clipboard_text(QString::fromStdString(c.target)) == c.content; }))
        << "xclip never offered it";
    perform(op::Insert{"hello"});
    EXPECT_TRUE(probe_shows("text", "hello"));
    if (c.kept) {
      auto back = clipboard_text(QString::fromStdString(c.target));
      EXPECT_TRUE(back == c.content) << "came back as " << (back ? std::to_string(back->size()) + " bytes" : "nothing");
      EXPECT_NE(clipboard_text("TARGETS").value_or("").find(c.target), std::string::npos);
      EXPECT_EQ(clipboard_text(), std::nullopt) << "a clipboard without text gained one";
      EXPECT_TRUE(logs.matching("clipboard_not_saved_whole").empty());
    } else {
      EXPECT_EQ(logs.matching("clipboard_not_saved_whole"),
                std::vector<std::string>{" WARN heron_receiver_lib::injector: injector.clipboard_not_saved_whole lost=\"" +
                                         c.target + "\""});
      EXPECT_EQ(clipboard_text(QString::fromStdString(c.target)), std::nullopt);
    }
    // A second insert keeps what the first put back.
    perform(op::Insert{" again"});
    EXPECT_TRUE(probe_shows("text", "hello again"));
    if (c.kept) {
      EXPECT_TRUE(clipboard_text(QString::fromStdString(c.target)) == c.content);
    }
    probe_.kill();
    probe_.waitForFinished(kWaitMs);
  }
}

TEST_F(X11Inject, MultiLineTextAndEmojiGoInOnePasteAndAnEmptyClipboardStaysEmpty) {
  start_probe();
  (*backend_->open_pasteboard())->clear();
  ASSERT_EQ(clipboard_text(), std::nullopt);
  const std::string text = "first line\nsecond line \xF0\x9F\x98\x80 caf\xC3\xA9";
  perform(op::Insert{text});
  EXPECT_TRUE(probe_shows("text", text));
  EXPECT_EQ(clipboard_text(), std::nullopt);
}





TEST_F(X11Inject, DiscardingTheKeyboardReleasesTheKeysItHolds) {
  auto keys = backend_->create_synth();
  ASSERT_TRUE(keys) << keys.error();
  ASSERT_TRUE((*keys)->press(NamedKey::Option));
  ASSERT_TRUE((*keys)->press(NamedKey::Shift));
  ASSERT_TRUE(key_down(XK_Control_L) && key_down(XK_Shift_L)) << "Option is Control here";
  keys->reset();
  EXPECT_FALSE(key_down(XK_Control_L));
  EXPECT_FALSE(key_down(XK_Shift_L));
}

TEST_F(X11Inject, TransientTextIsMarkedAndACopyByTheUserIsNoLongerOurs) {
  auto board = backend_->open_pasteboard();
  ASSERT_TRUE(board) << board.error();
  ASSERT_TRUE((*board)->write_text("dictated", Retention::Transient));
  EXPECT_EQ(clipboard_text(), "dictated");
  EXPECT_EQ(clipboard_text("x-kde-passwordManagerHint"), "secret");
  EXPECT_NE(clipboard_text("TARGETS").value_or("").find("x-kde-passwordManagerHint"), std::string::npos);
  EXPECT_TRUE((*board)->holds_last_write());

  ASSERT_TRUE((*board)->write_text("restored", Retention::Ordinary));
  EXPECT_EQ(clipboard_text(), "restored");
  EXPECT_EQ(clipboard_text("TARGETS").value_or("").find("x-kde-passwordManagerHint"), std::string::npos)
      << "a restored copy is ordinary";

  copy_elsewhere("the user's");
  EXPECT_TRUE(pump_until([&] { return !(*board)->holds_last_write(); }));
  EXPECT_EQ((*board)->read_text(), "the user's");
}

// While an operation runs, other work of the main thread waits for it: a window shown in the middle
// of an insert would take the keystroke, and the text would land in the wrong window.
TEST_F(X11Inject, MainThreadWorkQueuedDuringAnInsertRunsAfterIt) {
  start_probe();
  QWindow window;
  window.resize(200, 100);
  std::atomic<bool> shown = false;
  // Queued now, as a second launch or a sign-out would queue it, while the insert holds the thread.
  QMetaObject::invokeMethod(
      qApp,
      [&] {
        window.show();
        // Without a window manager the focus is ours to give, at once.
        Display* d = XOpenDisplay(nullptr);
        XMapRaised(d, static_cast<Window>(window.winId()));
        XSync(d, False);
        XSetInputFocus(d, static_cast<Window>(window.winId()), RevertToParent, CurrentTime);
        XCloseDisplay(d);
        shown = true;
      },
      Qt::QueuedConnection);
  const std::string text = "the whole dictated sentence";
  perform(op::Insert{text});
  EXPECT_FALSE(shown) << "the window was shown in the middle of the insert";
  EXPECT_TRUE(probe_shows("text", text));
  EXPECT_TRUE(pump_until([&] { return shown.load() && window.isExposed(); })) << "the window never appeared";
}

// An application that asks for the paste late (busy, remote) still gets the dictated text; a
// clipboard manager fetching every new copy at once does not count as the paste.
TEST_F(X11Inject, ALateRequesterGetsTheDictatedTextNotTheRestoredOne) {
  copy_elsewhere("X");
  OtherClient late, manager;
  ASSERT_TRUE(late.ok() && manager.ok());
  late.take_focus();

  std::promise<void> armed;
  auto manager_got = std::async(std::launch::async, [&]() -> std::optional<std::string> {
    Window before = XGetSelectionOwner(manager.display(), manager.clipboard());
    armed.set_value();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < until) {
      if (XGetSelectionOwner(manager.display(), manager.clipboard()) != before) return manager.fetch(manager.clipboard());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return std::nullopt;
  });
  armed.get_future().wait();
  auto late_got = std::async(std::launch::async, [&]() -> std::optional<std::string> {
    XEvent ev;
    while (late.next_event(ev, std::chrono::milliseconds(kWaitMs))) {
      if (ev.type != KeyPress || XLookupKeysym(&ev.xkey, 0) != XK_v) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      return late.fetch(late.clipboard(), ev.xkey.time);
    }
    return std::nullopt;
  });

  perform(op::Insert{"dictated"});
  EXPECT_EQ(manager_got.get(), "dictated");
  EXPECT_EQ(late_got.get(), "dictated");
  EXPECT_EQ(clipboard_text(), "X") << "the previous text comes back once the paste was read";
}

// A browser fetches the text twice for one paste, the second time perhaps long after the first when
// it is busy, and pastes nothing if the clipboard changed in between: the previous clipboard comes
// back for everyone else at once, while the pasting application keeps getting the dictated text
// until it has been quiet for a while.
TEST_F(X11Inject, APasteStillInProgressKeepsGettingTheDictatedText) {
  copy_elsewhere("X");
  OtherClient browser;
  ASSERT_TRUE(browser.ok());
  browser.take_focus();
  std::promise<void> first_done;
  auto fetched = std::async(std::launch::async, [&]() -> std::vector<std::optional<std::string>> {
    std::vector<std::optional<std::string>> got;
    XEvent ev;
    while (browser.next_event(ev, std::chrono::milliseconds(kWaitMs))) {
      if (ev.type != KeyPress || XLookupKeysym(&ev.xkey, 0) != XK_v) continue;
      got.push_back(browser.fetch(browser.clipboard()));
      first_done.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      got.push_back(browser.fetch(browser.clipboard()));
      break;
    }
    return got;
  });

  perform(op::Insert{"dictated"});
  EXPECT_EQ(clipboard_text(), "X") << "everyone else has the previous text back at once";
  auto got = fetched.get();
  ASSERT_EQ(got.size(), 2u) << "the paste keystroke never came";
  EXPECT_EQ(got[0], "dictated");
  EXPECT_EQ(got[1], "dictated") << "the paste's second fetch got the restored text";
  EXPECT_EQ(clipboard_text(), "X");
  // Once it has been quiet (every fetch of its own starts that wait again), the pasting
  // application has the previous text back too.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(browser.fetch(browser.clipboard()), "X");
}

// Terminal emulators paste on Shift+Insert from the primary selection; their line editing erases a
// word with Control+W and the line with Control+U. Each runs cat with echo off, writing to a file.
TEST_F(X11Inject, TerminalsReceiveTextNewLinesAndLineEditing) {
  struct Case {
    const char* program;
    std::string window_class;
  };
  const Case cases[] = {{"st", "st-256color"}, {"xterm", "XTerm"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    copy_elsewhere("X");
    const QString out = path(c.program);
    QProcess terminal;
    terminal.start(c.program, {"-e", "sh", "-c", "stty -echo; exec cat > \"$0\"", out});
    ASSERT_TRUE(terminal.waitForStarted(kWaitMs));
    Display* d = XOpenDisplay(nullptr);
    // Its window, once mapped and the shell has turned echo off.
    Window found = 0;
    ASSERT_TRUE(pump_until([&] {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned n = 0;
      XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n);
      for (unsigned i = 0; i < n && !found; ++i) {
        XClassHint hint{};
        XWindowAttributes attrs{};
        if (XGetClassHint(d, children[i], &hint)) {
          if (hint.res_class == c.window_class && XGetWindowAttributes(d, children[i], &attrs) &&
              attrs.map_state == IsViewable) {
            found = children[i];
          }
          XFree(hint.res_name);
          XFree(hint.res_class);
        }
      }
      if (children) XFree(children);
      return found != 0 && QFile::exists(out);
    })) << "the terminal window did not appear";
    XSetInputFocus(d, found, RevertToParent, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);

    perform(op::Insert{"echo hello junk"});
    perform(op::Backspace{BackspaceScope::Word, 1});
    perform(op::Backspace{BackspaceScope::Char, 1});
    perform(op::NewLine{});
    perform(op::Insert{"discard me"});
    perform(op::ClearField{});
    perform(op::Insert{"second"});
    perform(op::NewParagraph{});
    EXPECT_TRUE(pump_until([&] {
      QFile f(out);
      return f.open(QIODevice::ReadOnly) && f.readAll() == "echo hello\nsecond\n\n";
    })) << "the terminal's cat wrote \"" << [&] {
      QFile f(out);
      return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
    }() << "\"";
    EXPECT_EQ(clipboard_text(), "X");
    terminal.kill();
    terminal.waitForFinished(kWaitMs);
  }
}

// The X connection lasts from one operation to the next; when its server goes away, the operation
// fails (the process lives on) and the next one connects afresh.
TEST_F(X11Inject, ALostXServerFailsTheOperationAndTheNextOneConnectsAgain) {
  auto gone = std::make_unique<test::Xvfb>();
  {
    test::ScopedEnv display("DISPLAY", gone->display().c_str());
    ASSERT_TRUE(perform_op(op::NewLine{}, *backend_));
    ASSERT_TRUE(perform_op(op::Insert{"on the first server"}, *backend_));
    gone.reset();
    auto lost = perform_op(op::NewLine{}, *backend_);
    EXPECT_FALSE(lost) << "an operation on a server that went away succeeded";
  }
  test::Xvfb next;
  test::ScopedEnv display("DISPLAY", next.display().c_str());
  auto r = perform_op(op::Insert{"on the next one"}, *backend_);
  EXPECT_TRUE(r) << r.error().text();
}

// Larger than one X request takes: handed over in pieces, whole and in order, in UTF-8 and Latin-1.
TEST_F(X11Inject, ALargeTextIsHandedOverInPieces) {
  std::string text;
  for (int i = 0; text.size() < 700'000; ++i) text += "line " + std::to_string(i) + " caf\xC3\xA9\n";
  auto board = backend_->open_pasteboard();
  ASSERT_TRUE(board) << board.error();
  ASSERT_TRUE((*board)->write_text(text, Retention::Transient));
  auto got = clipboard_text();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), text.size());
  EXPECT_TRUE(*got == text) << "the text arrived changed";
  std::string latin1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "\xC3\xA9") == 0) {
      latin1 += '\xE9';
      ++i;
    } else {
      latin1 += text[i];
    }
  }
  EXPECT_TRUE(clipboard_text("STRING") == latin1);
  (*board)->clear();
}

TEST_F(X11Inject, CreatingTheKeyboardFailsClearlyWithoutAnX11Session) {
  struct Case {
    const char* name;
    const char* wayland_display;
    const char* display;
    std::string error;
  };
  test::Xvfb without_xtest({"-extension", "XTEST"});
  const Case cases[] = {
      {"no XTEST", nullptr, without_xtest.display().c_str(),
       "init: the X server of display " + without_xtest.display() + " has no XTEST extension"},
      {"wayland", "wayland-0", xvfb_->display().c_str(), "init: this is a Wayland session"},
      {"no DISPLAY", nullptr, nullptr, "init: no X display (DISPLAY is not set)"},
      {"no server", nullptr, ":4093", "init: cannot open the X display :4093"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland_display);
    test::ScopedEnv display("DISPLAY", c.display);
    auto r = perform_op(op::NewLine{}, *backend_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().substr(0, c.error.size()), c.error);
  }
}

}  // namespace
}  // namespace heron
