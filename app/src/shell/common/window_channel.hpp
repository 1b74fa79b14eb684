// What the receiver and its sign-in window process say to each other: one JSON object per line,
// the receiver writing to the window's standard input and reading its standard output. The window
// process ends when its input ends, which is how the receiver hides the window.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>
#include <variant>

namespace heron::shell::window_channel {

// Receiver → window: come to the front and take the keyboard focus, with the desktop's token of the
// user's action when there is one (each used once; empty otherwise).
struct Focus {
  QString activation_token;  // xdg-activation (Wayland)
  QString startup_id;        // startup notification id (X11)
};
// Receiver → window: a shell event for the page's listeners.
struct Event {
  QString name;
  QString payload_json;
};
// Receiver → window: the outcome of the page's call `id`.
struct Settle {
  qint64 id = 0;
  bool ok = false;
  QString json;
};
using ToWindow = std::variant<Focus, Event, Settle>;

// Window → receiver: the page called `command` with `args_json`; answer with Settle{id}.
struct Invoke {
  qint64 id = 0;
  QString command;
  QString args_json;
};

// One line each, newline included.
QByteArray encode(const ToWindow& message);
QByteArray encode(const Invoke& message);
// nullopt for anything that is not exactly one well-formed message.
std::optional<ToWindow> decode_to_window(QByteArrayView line);
std::optional<Invoke> decode_invoke(QByteArrayView line);

// Cuts a byte stream into lines of at most kMaxLine bytes. A longer line is a broken peer: the
// reader stops for good and says so.
class LineReader {
 public:
  static constexpr qsizetype kMaxLine = 1 << 20;

  void append(QByteArrayView bytes);
  // The next complete line without its newline, if one has arrived.
  std::optional<QByteArray> next();
  bool overflowed() const { return overflowed_; }

 private:
  QByteArray pending_;
  bool overflowed_ = false;
};

}  // namespace heron::shell::window_channel
