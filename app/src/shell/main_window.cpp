#include "shell/main_window.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>
#include <chrono>
#include <utility>

#include "heron/build_config.hpp"
#include "lib/log.hpp"
#include "shell/common/qt_text.hpp"

namespace heron::shell {
namespace {

using namespace std::chrono_literals;

// How long a window process may take to end once told to, before it is killed.
constexpr auto kEndBound = 5s;
// How long after the user acted a showing still counts as the answer to it.
constexpr auto kActionBound = 5s;

// In the build tree and in the macOS bundle the window program sits beside the executable; in the
// installed tree it is in a folder of its own, found from the executable's
// (HERON_WINDOW_INSTALLED_DIR, relative).
QString window_program() {
  QDir dir(QCoreApplication::applicationDirPath());
  const QString beside = dir.filePath(QStringLiteral(HERON_WINDOW_PROGRAM));
  if (QFileInfo::exists(beside)) return beside;
  return QDir::cleanPath(dir.filePath(QStringLiteral(HERON_WINDOW_INSTALLED_DIR "/" HERON_WINDOW_PROGRAM)));
}

void tell_user_window_unavailable(const QString& error) {
  auto* box = new QMessageBox(QMessageBox::Warning,
                              qstring_of(build::product_name),
                              QCoreApplication::translate("MainWindow", "The sign-in window could not be opened: %1").arg(error));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->show();
}

}  // namespace

MainWindow::MainWindow(PageCommands& commands) : commands_(commands) {}

MainWindow::~MainWindow() {
  platform::complete_activation(handed_);
  if (QProcess* p = process_) {
    p->closeWriteChannel();
    if (!p->waitForFinished(1000)) p->kill();
    p->waitForFinished(1000);
  }
}

void MainWindow::show_and_focus() {
  platform::ActivationToken token = take_activation();
  if (process_) {
    send(window_channel::Focus{qstring_of(token.xdg), qstring_of(token.startup_id)});
    // A window already shown starts no startup sequence of its own to end the launch's.
    platform::complete_activation(token);
    return;
  }
  start(token);
}

void MainWindow::user_acted(platform::ActivationToken handed) {
  platform::complete_activation(std::exchange(handed_, std::move(handed)));
  acted_at_ = std::chrono::steady_clock::now();
}

platform::ActivationToken MainWindow::take_activation() {
  const auto acted_at = std::exchange(acted_at_, std::nullopt);
  platform::ActivationToken token = std::exchange(handed_, {});
  if (!acted_at || std::chrono::steady_clock::now() - *acted_at > kActionBound) {
    platform::complete_activation(token);
    return {};
  }
  if (token.empty()) token = platform::request_activation_token(build::package_name);
  log::debug(log::kStartup, "window.activation", {{"xdg", !token.xdg.empty()}, {"startup_id", !token.startup_id.empty()}});
  return token;
}

void MainWindow::hide() {
  QProcess* p = process_;
  if (p == nullptr) return;
  process_ = nullptr;
  reader_ = {};
  let_end(p);
}

void MainWindow::emit_event(const std::string& name, const std::string& json_payload) {
  send(window_channel::Event{QString::fromStdString(name), QString::fromStdString(json_payload)});
}

void MainWindow::start(const platform::ActivationToken& token) {
  auto* p = new QProcess(this);
  p->setProgram(window_program());
  p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // The window is part of the receiver, not a program of its own in the desktop session.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("SESSION_MANAGER"));
  // The user's action, which lets the window take the focus; Qt uses these for the first window.
  for (auto [name, value] : {std::pair{"XDG_ACTIVATION_TOKEN", &token.xdg}, std::pair{"DESKTOP_STARTUP_ID", &token.startup_id}}) {
    if (value->empty()) {
      env.remove(QString::fromLatin1(name));
    } else {
      env.insert(QString::fromLatin1(name), qstring_of(*value));
    }
  }
  p->setProcessEnvironment(env);
  const quint64 showing = ++showing_;
  process_ = p;
  reader_ = {};
  connect(p, &QProcess::readyReadStandardOutput, this, [this, p] {
    if (p == process_) read_output();
  });
  connect(p, &QProcess::errorOccurred, this, [this, p](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    log::warn(log::kStartup, "window.page_unavailable", {{"error", p->errorString().toStdString()}});
    if (p == process_) {
      process_ = nullptr;
      tell_user_window_unavailable(p->errorString());
    }
    p->deleteLater();
  });
  connect(p, &QProcess::finished, this, [this, p, showing](int code, QProcess::ExitStatus status) {
    if (status == QProcess::CrashExit || code != 0) {
      log::warn(log::kStartup, "window.ended", {{"showing", showing}, {"code", code}, {"crashed", status == QProcess::CrashExit}});
    }
    if (p == process_) process_ = nullptr;
    p->deleteLater();
  });
  p->start();
}

void MainWindow::read_output() {
  reader_.append(process_->readAllStandardOutput());
  while (auto line = reader_.next()) {
    auto invoke = window_channel::decode_invoke(*line);
    if (!invoke) {
      log::warn(log::kStartup, "window.unreadable_message", {{"bytes", line->size()}});
      continue;
    }
    QPointer<MainWindow> self(this);
    const quint64 showing = showing_;
    commands_.invoke(invoke->command.toStdString(), invoke->args_json.toStdString(),
                     [self, showing, id = invoke->id](bool ok, std::string json) {
                       if (self && self->process_ && self->showing_ == showing) {
                         self->send(window_channel::Settle{id, ok, QString::fromStdString(json)});
                       }
                     });
  }
  if (reader_.overflowed()) {
    log::warn(log::kStartup, "window.unreadable_message", {{"bytes", window_channel::LineReader::kMaxLine}});
    hide();
  }
}

void MainWindow::send(const window_channel::ToWindow& message) {
  if (process_) process_->write(window_channel::encode(message));
}

void MainWindow::let_end(QProcess* process) {
  process->closeWriteChannel();
  QTimer::singleShot(kEndBound, process, [process] { process->kill(); });
}

}  // namespace heron::shell
