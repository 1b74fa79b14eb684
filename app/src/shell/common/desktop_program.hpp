// What the receiver does as an installed desktop program: it answers --version and --help on its
// own, keeps Qt's diagnostics for Qt's developers out of the session's log, and keeps its memory
// out of core dumps.
#pragma once

#include <optional>
#include <string>

namespace heron::shell {

// For "--version" or "--help" (also "-h") anywhere before a "--": prints the answer on standard
// output and returns the exit code 0. nullopt for every other command line.
std::optional<int> answer_command_line(int argc, char** argv);

// Unless the user set QT_LOGGING_RULES, silences what a start of the GL-free set-up prints for Qt's
// developers: the web-engine context dump, the missing OpenGL context and the missing graphics
// backend. Call before the QApplication exists.
void quiet_qt_diagnostics();

// Both programs hold secrets in memory (the tokens, the typed password, dictated text and the
// user's clipboard): a crash leaves no core file of them, and on Linux no other process of the
// user may read their memory or attach a debugger. Call first thing in main; the error names what
// could not be set (the program runs on all the same).
std::optional<std::string> keep_out_of_core_dumps();

}  // namespace heron::shell
