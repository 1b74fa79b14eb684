// What the receiver does as an installed desktop program: it answers --version and --help on its
// own, and keeps Qt's diagnostics for Qt's developers out of the session's log.
#pragma once

#include <optional>

namespace heron::shell {

// For "--version" or "--help" (also "-h") anywhere before a "--": prints the answer on standard
// output and returns the exit code 0. nullopt for every other command line.
std::optional<int> answer_command_line(int argc, char** argv);

// Unless the user set QT_LOGGING_RULES, silences what a start of the GL-free set-up prints for Qt's
// developers: the web-engine context dump, the missing OpenGL context and the missing graphics
// backend. Call before the QApplication exists.
void quiet_qt_diagnostics();

}  // namespace heron::shell
