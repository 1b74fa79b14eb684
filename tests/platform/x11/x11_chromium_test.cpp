// Inserts into a text area of a real Chromium on X11 while the machine is busy. Chromium fetches the
// clipboard several times around a paste, and a busy one takes its time between the fetches: the
// previous clipboard may only come back once the paste itself has read the dictated text.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <boost/json.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "injector/edit_ops.hpp"
#include "platform/desktop_backend.hpp"
#include "support/cdp_client.hpp"
#include "support/qt_wait.hpp"
#include "support/xvfb.hpp"
#include "x11_suite.hpp"

namespace heron {
namespace {

using test::pump_until;
using test::run_tool;

constexpr int kRuns = 50;

// The clipboard's text as another application sees it; nullopt when nobody offers any.
std::optional<std::string> clipboard_text() {
  auto r = run_tool("xclip", {"-selection", "clipboard", "-o", "-t", "UTF8_STRING"});
  if (r.exit_code != 0) return std::nullopt;
  return r.out;
}

// A top-level window of Chromium's, mapped; 0 while there is none.
Window chromium_window(Display* d) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n);
  for (unsigned i = 0; i < n && !found; ++i) {
    XClassHint hint{};
    XWindowAttributes attrs{};
    if (XGetClassHint(d, children[i], &hint)) {
      if (std::string(hint.res_class ? hint.res_class : "").starts_with("Chromium") &&
          XGetWindowAttributes(d, children[i], &attrs) && attrs.map_state == IsViewable) {
        found = children[i];
      }
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
  }
  if (children) XFree(children);
  return found;
}

// Processes that only burn CPU, one per core of this machine, for as long as the object lives.
class CpuLoad {
 public:
  explicit CpuLoad(int n) {
    for (int i = 0; i < n; ++i) {
      auto& p = busy_.emplace_back(std::make_unique<QProcess>());
      p->start("sh", {"-c", "while :; do :; done"});
      p->waitForStarted();
    }
  }
  ~CpuLoad() {
    for (auto& p : busy_) {
      p->kill();
      p->waitForFinished();
    }
  }

 private:
  std::vector<std::unique_ptr<QProcess>> busy_;
};

class X11Chromium : public test::X11Suite {
 protected:
  void TearDown() override {
    page_.reset();
    if (chromium_.state() != QProcess::NotRunning) {
      chromium_.kill();
      chromium_.waitForFinished(test::kQtWaitMs);
    }
  }

  // Chromium showing a page with one text area, which has the keyboard focus.
  void start_chromium() {
    ASSERT_TRUE(dir_.isValid());
    const QString page = dir_.filePath("page.html");
    QFile f(page);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("<!doctype html><title>field</title><textarea id=t autofocus rows=10 cols=60></textarea>");
    f.close();
    const unsigned short port = test::free_tcp_port();
    // Run as root here: Chromium's sandbox cannot start, so it is turned off for the test.
    chromium_.setProgram("/usr/bin/chromium");
    chromium_.setArguments({"--no-sandbox", "--disable-gpu", "--disable-background-networking",
                            "--disable-component-update", "--disable-sync", "--no-first-run",
                            "--no-default-browser-check", "--password-store=basic",
                            "--user-data-dir=" + dir_.filePath("profile"),
                            "--remote-debugging-port=" + QString::number(port), "--window-position=0,0",
                            "--window-size=800,600", "file://" + page});
    chromium_.setProcessChannelMode(QProcess::MergedChannels);
    chromium_.setStandardOutputFile(dir_.filePath("chromium.log"));
    chromium_.start();
    ASSERT_TRUE(chromium_.waitForStarted(test::kQtWaitMs));
    page_ = std::make_unique<test::CdpPage>(port, "file://");

    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    Window w = 0;
    ASSERT_TRUE(pump_until([&] { return (w = chromium_window(d)) != 0; })) << "Chromium's window did not appear";
    // No window manager: the focus is ours to give.
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
    ASSERT_TRUE(page_->wait_true("document.hasFocus() && document.activeElement?.id === 't'"))
        << "the text area does not have the focus";
  }

  std::string field() { return std::string(page_->evaluate("document.getElementById('t').value").as_string()); }

  QTemporaryDir dir_;
  QProcess chromium_;
  std::unique_ptr<test::CdpPage> page_;
};

// A new line, then a dictated insert, over and over, with both cores busy: every insert must land
// in the field, and the user's clipboard must come back after each one.
TEST_F(X11Chromium, EveryInsertLandsUnderCpuLoad) {
  start_chromium();
  ASSERT_EQ(run_tool("xclip", {"-selection", "clipboard", "-i"}, "the user's").exit_code, 0);
  ASSERT_TRUE(pump_until([&] { return clipboard_text() == "the user's"; }));

  CpuLoad load(2);
  int lost = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    page_->evaluate("document.getElementById('t').value = ''");
    const std::string text = "dictated " + std::to_string(run);
    ASSERT_TRUE(perform_op(op::NewLine{}, *backend_));
    auto inserted = perform_op(op::Insert{text}, *backend_);
    ASSERT_TRUE(inserted) << inserted.error().text();
    const std::string expected = "\n" + text;
    std::string seen;
    // Chromium shows the paste when it gets to it; it never shows up if it read the old clipboard.
    if (!pump_until([&] { return (seen = field()) == expected; }, 5000)) {
      ++lost;
      ADD_FAILURE() << "the field holds \"" << seen << "\", expected \"" << expected << "\"";
    }
    EXPECT_EQ(clipboard_text(), "the user's");
  }
  EXPECT_EQ(lost, 0) << lost << " of " << kRuns << " inserts were lost";
}

}  // namespace
}  // namespace heron
