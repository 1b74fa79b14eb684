/*
 * Handles the receiver's process-level start-up. `answer_command_line` serves --version and --help
 * before anything else runs. `quiet_qt_diagnostics` sets Qt filter rules and installs
 * `drop_gl_free_notices`, saving the handler it replaces in `g_previous_handler` so other messages
 * still reach it. `keep_out_of_core_dumps` zeroes the core size limit and, on Linux, clears the
 * dumpable flag. It gathers every failure into one message.
 */
#include "shell/common/desktop_program.hpp"

#include <sys/resource.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <QLoggingCategory>
#include <QString>
#include <QtGlobal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "heron/build_config.hpp"

namespace heron::shell {
namespace {

// The handler that `drop_gl_free_notices` forwards to; when it is null, forwarded messages go
// nowhere.
QtMessageHandler g_previous_handler = nullptr;

// Warnings without a category of their own that only say the set-up is GL-free, as intended.
bool expected_gl_free_notice(const QString& message) {
  // Trimmed so a trailing newline or space does not defeat the exact comparison.
  const QString text = message.trimmed();
  return text == QLatin1String("No suitable graphics backend found") ||
         text.startsWith(QLatin1String("QXcbIntegration: Cannot create platform OpenGL context"));
}

void drop_gl_free_notices(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  // Only warnings with these texts are dropped; every other type and text is passed on unchanged.
  if (type == QtWarningMsg && expected_gl_free_notice(message)) return;
  if (g_previous_handler != nullptr) g_previous_handler(type, context, message);
}

}  // namespace

// The first of these options wins and the scan stops at "--". So "--pair --help" prints the help,
// and other arguments are skipped over.
std::optional<int> answer_command_line(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "--version") {
      // `%.*s` is used because the string_view build strings need not end in a NUL.
      std::printf("%.*s %.*s\n", static_cast<int>(build::package_name.size()), build::package_name.data(),
                  static_cast<int>(build::version.size()), build::version.data());
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      std::printf(
          "Usage: %.*s [--version | --help | --pair | --sign-out | --quit | --server URL [--ca FILE]]\n"
          "\n"
          "%.*s\n"
          "It lives in the system tray; launching it again brings its window forward (where the\n"
          "desktop shows no tray, that window has the tray's choices).\n"
          "\n"
          "  --server URL   use the Heron server at URL (https://host[:port]) from now on: it is checked,\n"
          "                 then remembered in ~/.config/heron-receiver/server.json\n"
          "  --ca FILE      with --server: trust the certificate authority in FILE (PEM) for it\n"
          "  --pair         show a QR code that pairs a phone with this computer (as the tray's\n"
          "                 \"Pair a phone…\"), in the receiver that is running\n"
          "  --sign-out     sign the running receiver out; with none running, forget the stored sign-in\n"
          "  --quit         end the running receiver\n"
          "\n"
          "Environment (read once at start; wins over --server):\n"
          "  HERON_RELAY_WS, HERON_API_BASE   the relay's WebSocket URL and the account service's origin\n"
          "  HERON_SESSION_ID, HERON_APP_VERSION, HERON_REQUEST_TYPE\n"
          "  HERON_EXTRA_CA                   a PEM file with one more trusted certificate authority\n"
          "  HERON_LOG                        log filter, e.g. warn or info,heron_receiver_lib=debug\n"
          "  NO_COLOR                         set to turn colour off in the log\n",
          static_cast<int>(build::package_name.size()), build::package_name.data(),
          static_cast<int>(build::description.size()), build::description.data());
      return 0;
    }
  }
  // Nothing to answer: the caller goes on to start normally.
  return std::nullopt;
}

void quiet_qt_diagnostics() {
  // A user's QT_LOGGING_RULES takes precedence: neither the rules nor the handler are installed
  // then.
  if (qEnvironmentVariableIsSet("QT_LOGGING_RULES")) return;
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false\n"
                                                  "qt.webenginecontext.debug=false\n"));
  g_previous_handler = qInstallMessageHandler(drop_gl_free_notices);
}

std::optional<std::string> keep_out_of_core_dumps() {
  std::string failed;
  // Soft and hard limits are both zero. An unprivileged process cannot raise a hard limit again.
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) failed = std::string("core size limit: ") + std::strerror(errno);
#if defined(__linux__)
  // Not dumpable also keeps /proc/<pid>/mem and ptrace to root; it resets when a program is started.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    // Both failures are reported together, joined by "; ".
    failed += (failed.empty() ? "" : "; ") + std::string("not dumpable: ") + std::strerror(errno);
  }
#endif
  if (failed.empty()) return std::nullopt;
  return failed;
}

}  // namespace heron::shell
