// The clipboard of a remote desktop session, where the compositor gives ordinary programs none
// (GNOME): the clipboard of the portal's own session where the portal has one
// (org.freedesktop.portal.Clipboard), else a remote desktop session of Mutter's own
// (org.gnome.Mutter.RemoteDesktop on the session bus) with its clipboard enabled. Both speak the
// same calls: our text is offered with SetSelection and handed over when the desktop asks for it
// (SelectionTransfer, SelectionWrite); another program's content is read with SelectionRead.
// The receiver opens either only once the user has granted keyboard access through the portal.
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

class RemoteClipboard {
 public:
  // Whether Mutter's remote desktop service is on `bus`.
  static bool mutter_present(const QDBusConnection& bus);
  // A session of Mutter's own: CreateSession, EnableClipboard; the error says what failed. The
  // session is stopped with this object.
  static std::expected<std::unique_ptr<RemoteClipboard>, std::string> open_mutter(const QDBusConnection& bus);

  // Whether the desktop portal on `bus` offers its Clipboard interface.
  static bool portal_offers(const QDBusConnection& bus);
  // The clipboard of the portal's session `session` (not yet started): RequestClipboard. The
  // session stays the portal keyboard's, which closes it.
  static std::expected<std::unique_ptr<RemoteClipboard>, std::string> request_portal(const QDBusConnection& bus,
                                                                                   const QString& session);
  ~RemoteClipboard();
  RemoteClipboard(const RemoteClipboard&) = delete;
  RemoteClipboard& operator=(const RemoteClipboard&) = delete;

  // False once the desktop closed the session or left the bus.
  bool alive() const;

  std::optional<std::string> read_text();
  // Offers `text` (with the hint that keeps it out of clipboard histories when transient).
  std::expected<void, std::string> write_text(std::string_view text, Retention retention);
  void clear();
  bool holds_last_write();
  // Every format the clipboard holds, within kMaxSavedPasteboard, and putting them all back.
  SavedPasteboard save();
  void put_back(SavedPasteboard saved);

  // For a paste to wait on: how many times the desktop has asked for our content (numbered from 1), and
  // the number of the latest of those whose hand-over has finished.
  unsigned transfers_asked() const;
  unsigned last_transfer_done() const;
  // Runs the event loop (where the desktop's requests for our content are answered) for `duration`,
  // or until `done` holds when given.
  void pause(std::chrono::milliseconds duration, const std::function<bool()>& done = {});

  struct State;

 private:
  explicit RemoteClipboard(std::unique_ptr<State> state);
  std::optional<std::string> receive(const QString& type);
  std::expected<void, std::string> offer(std::optional<std::string> text,
                                         std::vector<std::pair<std::string, std::string>> formats, bool transient);
  std::unique_ptr<State> s_;
};

}  // namespace heron::platform::wayland
