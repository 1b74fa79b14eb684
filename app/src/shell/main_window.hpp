// The window "main", the sign-in window. It lives in a process of its own (heron-receiver-window),
// started when the window is shown and ended when it is hidden: a receiver whose window is hidden
// holds no web engine, and no page with a typed password in it. Each showing loads the page
// afresh; its `bootstrap` tells it what the receiver knows.
#pragma once

#include <QObject>
#include <QPointer>
#include <chrono>
#include <optional>
#include <string>

#include "platform/activation.hpp"

#include "shell/common/window_channel.hpp"
#include "shell/page_commands.hpp"

class QProcess;

namespace heron::shell {

class MainWindow : public QObject {
 public:
  explicit MainWindow(PageCommands& commands);
  // Hides the window, giving its process a moment to end.
  ~MainWindow() override;

  // Shows the window (starting its process if it is not running), raises it and gives it the
  // keyboard focus. Under focus-stealing prevention the desktop lets it take the focus only with
  // the token of a user's action: the one user_acted() was handed, else, right after user_acted(),
  // a fresh one asked of the desktop; without either the window comes up as the desktop decides.
  void show_and_focus();
  // The user just acted to bring the window forward (a launch, a menu item), with the desktop's
  // token of that action when it came with one. A token is used by the next showing only.
  void user_acted(platform::ActivationToken handed = {});
  // Hides the window: its process is told to end.
  void hide();
  // Delivers a shell event to the page; dropped while the window is hidden.
  void emit_event(const std::string& name, const std::string& json_payload);

 private:
  void start(const platform::ActivationToken& token);
  // The token for this showing, taken: each is used once.
  platform::ActivationToken take_activation();
  void read_output();
  void send(const window_channel::ToWindow& message);
  // Lets `process` end on its own; kills it if it has not ended in time.
  static void let_end(QProcess* process);

  PageCommands& commands_;
  QPointer<QProcess> process_;  // the shown window's process, null while hidden
  window_channel::LineReader reader_;
  platform::ActivationToken handed_;
  std::optional<std::chrono::steady_clock::time_point> acted_at_;
  quint64 showing_ = 0;  // counts the processes started, so that late answers reach only their own page
};

}  // namespace heron::shell
