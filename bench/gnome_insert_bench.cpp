// Inserts on GNOME: the receiver's Wayland backend on a private headless mutter with
// xdg-desktop-portal-gnome (its dialog answered through the accessibility bus), pasting through
// Mutter's clipboard into the probe window on Qt's Wayland platform. Times each insert from the
// start of the operation to its end, which is when the receiver acknowledges it.
//
//   gnome_insert_bench [--inserts N]
//
// Prints p50 and max for inserts of 1 and of 10,000 characters, and whether the field then held
// exactly the text inserted.
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "injector/edit_ops.hpp"
#include "platform/desktop_backend.hpp"
#include "support/desktop_session.hpp"
#include "support/portal_dialog.hpp"
#include "support/qt_wait.hpp"

using namespace heron;

namespace {

struct Figures {
  double p50_ms = 0, max_ms = 0;
  bool exact = true;
};

std::string read_all(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  int inserts = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--inserts") inserts = std::max(1, std::atoi(argv[i + 1]));
  }
  test::DesktopSession session(test::DesktopSession::Compositor::Mutter);
  session.enter();
  QCoreApplication app(argc, argv);
  test::PortalDialog dialog(test::PortalDialog::Answer::Allow);
  QTimer answering;
  QObject::connect(&answering, &QTimer::timeout, [&] { dialog.answer_if_open(); });
  answering.start(200);
  auto backend = platform::make_desktop_backend();
  if (auto keys = backend->create_synth(); !keys) {
    std::fprintf(stderr, "gnome_insert_bench: no keyboard from the portal: %s\n", keys.error().c_str());
    return 1;
  }
  answering.stop();

  QTemporaryDir dir;
  const QString text_file = dir.filePath("text");
  QProcess probe;
  probe.setProgram(HERON_PROBE_PATH);
  probe.setArguments({"--text-file", text_file});
  probe.start();
  if (!test::pump_until([&] { return probe.readAllStandardOutput().contains("probe: ready"); })) {
    std::fprintf(stderr, "gnome_insert_bench: the probe window did not get the focus\n");
    return 1;
  }

  std::string expected;
  auto run = [&](const std::string& text, int count) {
    Figures f;
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
      // An empty field each time, so that the field's own work grows with nothing but the text.
      if (auto r = perform_op(op::ClearField{}, *backend); !r) f.exact = false;
      test::pump_until([&] { return read_all(text_file).empty(); });
      auto start = std::chrono::steady_clock::now();
      auto r = perform_op(op::Insert{text}, *backend);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (!r) {
        std::fprintf(stderr, "insert failed: %s\n", r.error().text().c_str());
        f.exact = false;
      }
      f.exact = test::pump_until([&] { return read_all(text_file) == text; }) && f.exact;
    }
    std::sort(ms.begin(), ms.end());
    f.p50_ms = ms[ms.size() / 2];
    f.max_ms = ms.back();
    return f;
  };

  std::string big;
  for (int i = 0; big.size() < 10'000; ++i) big += "word" + std::to_string(i % 10) + ' ';
  big.resize(10'000);
  const Figures one = run("a", inserts);
  const Figures many = run(big, std::max(3, inserts / 4));
  std::printf("inserts on headless mutter (xdg-desktop-portal-gnome keys, Mutter's clipboard), probe on Qt Wayland\n");
  std::printf("insert of 1 character:       p50 %7.2f ms  max %7.2f ms  (%d)  text exact: %s\n", one.p50_ms, one.max_ms,
              inserts, one.exact ? "yes" : "NO");
  std::printf("insert of 10,000 characters: p50 %7.2f ms  max %7.2f ms  (%d)  text exact: %s\n", many.p50_ms,
              many.max_ms, std::max(3, inserts / 4), many.exact ? "yes" : "NO");
  probe.kill();
  probe.waitForFinished();
  backend.reset();
  return one.exact && many.exact ? 0 : 1;
}
