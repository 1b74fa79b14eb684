// Waiting in tests whose own Qt event loop must keep running meanwhile (our clipboard answers
// other programs from it): polling a condition, and running a command line tool to its end.
// Header-only: only tests that link Qt include it.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <string>

namespace heron::test {

inline constexpr int kQtWaitMs = 20'000;  // generous: a loaded 2-core machine

// The test process's Qt application without a display, made on first use: for a test that talks
// D-Bus (QtDBus needs one) and pumps its own event loop.
inline QCoreApplication& core_app() {
  static int argc = 1;
  static char name[] = "heron-test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// Runs the event loop until `done` holds; false when time runs out.
template <class Pred>
bool pump_until(Pred done, int timeout_ms = kQtWaitMs) {
  QDeadlineTimer deadline(timeout_ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

struct ToolResult {
  int exit_code = -1;  // -1 when it did not start, crashed or ran out of time
  std::string out;
};

// Runs `program` with `input` on its standard input, to its end, while our event loop runs.
inline ToolResult run_tool(const QString& program, const QStringList& args, const std::string& input = {}) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForStarted(kQtWaitMs)) return {};
  p.write(input.data(), static_cast<qint64>(input.size()));
  p.closeWriteChannel();
  if (!pump_until([&] { return p.state() == QProcess::NotRunning; })) {
    p.kill();
    p.waitForFinished();
    return {};
  }
  return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput().toStdString()};
}

}  // namespace heron::test
