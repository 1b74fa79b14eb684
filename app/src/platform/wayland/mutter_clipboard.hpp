// The clipboard of a GNOME session, where the compositor gives ordinary programs none: a remote
// desktop session of Mutter's own (org.gnome.Mutter.RemoteDesktop on the session bus) with its
// clipboard enabled. Our text is offered with SetSelection and handed over when Mutter asks for it
// (SelectionTransfer, SelectionWrite); another program's content is read with SelectionRead.
// The receiver opens it only once the user has granted keyboard access through the portal.
#pragma once

#include <QDBusConnection>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "injector/pasteboard.hpp"

namespace heron::platform::wayland {

class MutterClipboard {
 public:
  // Whether Mutter's remote desktop service is on `bus`.
  static bool present(const QDBusConnection& bus);
  // CreateSession, EnableClipboard; the error says what failed.
  static std::expected<std::unique_ptr<MutterClipboard>, std::string> open(const QDBusConnection& bus);
  ~MutterClipboard();
  MutterClipboard(const MutterClipboard&) = delete;
  MutterClipboard& operator=(const MutterClipboard&) = delete;

  // False once Mutter closed the session or left the bus.
  bool alive() const;

  std::optional<std::string> read_text();
  // Offers `text` (with the hint that keeps it out of clipboard histories when transient).
  std::expected<void, std::string> write_text(std::string_view text, Retention retention);
  void clear();
  bool holds_last_write();
  // Every format the clipboard holds, within kMaxSavedPasteboard, and putting them all back.
  SavedPasteboard save();
  void put_back(SavedPasteboard saved);

  // For a paste to wait on: how many times Mutter has asked for our content (numbered from 1), and
  // the number of the latest of those whose hand-over has finished.
  unsigned transfers_asked() const;
  unsigned last_transfer_done() const;
  // Runs the event loop (where Mutter's requests for our content are answered) for `duration`,
  // or until `done` holds when given.
  void pause(std::chrono::milliseconds duration, const std::function<bool()>& done = {});

  struct State;

 private:
  explicit MutterClipboard(std::unique_ptr<State> state);
  std::optional<std::string> receive(const QString& type);
  std::expected<void, std::string> offer(std::optional<std::string> text,
                                         std::vector<std::pair<std::string, std::string>> formats, bool transient);
  std::unique_ptr<State> s_;
};

}  // namespace heron::platform::wayland
