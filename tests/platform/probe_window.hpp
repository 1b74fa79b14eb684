// The probe window (tests/probe) started by a desktop test: a text field that has the keyboard
// focus, mirrored into files the test waits on.
#pragma once

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <string>

#include "support/qt_wait.hpp"

namespace heron::test {

class ProbeWindow {
 public:
  ProbeWindow() = default;
  ~ProbeWindow() { stop(); }
  ProbeWindow(const ProbeWindow&) = delete;
  ProbeWindow& operator=(const ProbeWindow&) = delete;

  // Starts a fresh window whose first field holds `initial` and has the focus; the environment
  // (DISPLAY or WAYLAND_DISPLAY, QT_QPA_PLATFORM) chooses the desktop. Fails the test when it
  // cannot.
  void start(const QString& initial = {}) {
    stop();
    ASSERT_TRUE(dir_.isValid());
    process_.setProgram(HERON_PROBE_PATH);
    process_.setArguments({"--text-file", path("text"), "--focus-file", path("focus"), "--initial", initial});
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
    ASSERT_TRUE(pump_until([&] { return process_.readAllStandardOutput().contains("probe: ready") || exited(); }))
        << "the probe window did not get the focus";
    ASSERT_FALSE(exited()) << "the probe exited";
  }

  void stop() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.kill();
    process_.waitForFinished(kQtWaitMs);
  }

  // Waits until the file `name` ("text": the first field's text, "focus": "first" or "second")
  // reads `expected`; the last content seen otherwise.
  ::testing::AssertionResult shows(const char* name, const std::string& expected) const {
    std::string seen;
    if (pump_until([&] { return (seen = file(name)) == expected; })) return ::testing::AssertionSuccess();
    if (seen.size() > 200) seen = seen.substr(0, 200) + "… (" + std::to_string(seen.size()) + " bytes)";
    return ::testing::AssertionFailure() << name << " is \"" << seen << "\", expected " << expected.size()
                                         << " bytes: \"" << expected.substr(0, 200) << "\"";
  }

 private:
  bool exited() const { return process_.state() == QProcess::NotRunning; }
  QString path(const char* name) const { return dir_.filePath(name); }
  std::string file(const char* name) const {
    QFile f(path(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string("<unreadable>");
  }

  QTemporaryDir dir_;
  QProcess process_;
};

}  // namespace heron::test
