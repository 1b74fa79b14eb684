#include "platform/wayland/wayland_backend.hpp"

#include <QDBusConnection>
#include <thread>
#include <vector>

#include "injector/key_sequences.hpp"
#include "lib/log.hpp"
#include "platform/linux_desktop.hpp"
#include "platform/wayland/forwarding_pasteboard.hpp"
#include "platform/wayland/keymap.hpp"
#include "platform/wayland/portal.hpp"
#include "platform/wayland/remote_clipboard.hpp"
#include "platform/wayland/typing.hpp"
#include "platform/wayland/wayland_session.hpp"

namespace heron::platform::wayland {

namespace {

constexpr const char* kNoRoute = "wayland: the compositor offers neither a virtual keyboard nor the remote desktop portal";

std::unique_ptr<KeySynth> make_virtual_key_synth(Session& session) {
  return std::make_unique<MappedKeySynth<std::uint32_t>>(
      [](const KeyRef& key) -> std::expected<std::uint32_t, std::string> {
        if (auto code = evdev_code(key)) return *code;
        return std::unexpected("the virtual keyboard has no key for " + key_name(key));
      },
      [&session](std::uint32_t code, bool down) { return session.key(code, down); });
}

bool uses_virtual_keyboard(const Offers& offers, Route route) {
  return route == Route::Auto && offers.seat && offers.virtual_keyboard && offers.data_control;
}

// Text goes key by key where the portal posts the keys and there is no clipboard to paste from:
// neither data control nor a remote desktop session's clipboard (the portal's or Mutter's).
bool wants_session_clipboard(const Offers& offers, Route route) {
  return route == Route::PortalSessionClipboard || (route != Route::PortalTyping && !offers.data_control);
}
bool types_text(const Offers& offers, Route route, bool session_clipboard) {
  return route == Route::PortalTyping || (wants_session_clipboard(offers, route) && !session_clipboard);
}

// How long a paste through a remote desktop clipboard may take to fetch our text before the
// previous content is put back; it is usually fetched within a few milliseconds of the paste key,
// but a busy target may take longer, and once the content is put back it would paste that instead.
constexpr std::chrono::milliseconds kSessionReadLimit{2'000};
// Once fetched, a moment for a second format the target may ask for.
constexpr std::chrono::milliseconds kSessionReadGrace{30};

// Told once per run, just before the portal's first dialog.
constexpr const char* kAskingTitle = "Heron needs to type for you";
constexpr const char* kAskingText =
    "Your desktop will ask whether Heron may control the keyboard. Allow it so dictated text reaches the focused "
    "field.";

class WaylandBackend : public InjectBackend {
 public:
  WaylandBackend(std::unique_ptr<Session> session, Route route, std::optional<std::filesystem::path> portal_token_file,
                 UserNotice notice)
      : session_(std::move(session)),
        route_(route),
        portal_token_file_(std::move(portal_token_file)),
        notice_(std::move(notice)) {}

  std::expected<std::unique_ptr<KeySynth>, std::string> create_synth() override {
    if (auto r = reconnect(); !r) return std::unexpected(r.error());
    if (uses_virtual_keyboard(session_->offers(), route_)) {
      if (auto r = session_->prepare_keyboard(); !r) {
        session_.reset();  // the next operation starts afresh
        return std::unexpected(r.error());
      }
      return make_virtual_key_synth(*session_);
    }
    // The portal session is opened once and kept; once refused or ended (the screen locked, the
    // grant revoked), the next operation asks again.
    if (!portal_ || !portal_->alive()) {
      mutter_.reset();
      portal_.reset();
      if (!portal_present()) return std::unexpected(kNoRoute);
      PortalOptions options{portal_token_file_, [this] { tell_before_asking(); }, wants_session_clipboard()};
      auto opened = PortalKeyboard::open(options);
      if (!opened) return std::unexpected(opened.error());
      portal_ = std::move(*opened);
    }
    if (!portal_->clipboard()) open_mutter_clipboard();
    return make_portal_key_synth(*portal_);
  }

  std::expected<std::unique_ptr<Pasteboard>, std::string> open_pasteboard() override {
    // The synthesiser of this operation may already hold the session: a lost one is only made
    // again by the next operation's create_synth, never under a live synthesiser.
    if (!session_) {
      if (auto r = reconnect(); !r) return std::unexpected(r.error());
    }
    if (!session_->alive()) return std::unexpected(std::string("wayland: the connection to the compositor was lost"));
    if (types_text()) return make_no_clipboard();
    if (auto* clipboard = session_clipboard()) return std::make_unique<ForwardingPasteboard<RemoteClipboard>>(*clipboard);
    if (auto r = session_->open_clipboard(); !r) return std::unexpected(r.error());
    return std::make_unique<ForwardingPasteboard<Session>>(*session_);
  }

  // Without a clipboard to paste from, the text is typed through the portal. A terminal pastes on
  // Control+Shift+V (Control+V is a control character there); what it does with a line break in
  // the text is its own affair: with bracketed paste on (shells), the text is inserted without
  // running anything, else every line break is an Enter.
  InjectResult insert_text(const std::string& text, KeySynth& keys, Pasteboard& board) override {
    if (types_text() && portal_) return type_text(text, session_->keyboard_keymap(), *portal_, *this);
    if (auto* session_board = session_clipboard()) {
      // The target fetches the text from us through the desktop, answered from our event loop.
      // Mutter itself asks for a copy as soon as the text is offered (to keep the clipboard when its
      // owner goes), and that hand-over may finish after the paste key: only one asked for after
      // the paste key counts.
      RemoteClipboard& clipboard = *session_board;
      unsigned before_paste = 0;
      return paste_text(text, keys, board,
                        {kCommandV, nullptr,
                         [&] {
                           pause(kPasteSettle);
                           before_paste = clipboard.transfers_asked();
                         },
                         [&] {
                           clipboard.pause(kSessionReadLimit,
                                           [&] { return clipboard.last_transfer_done() > before_paste; });
                           clipboard.pause(kSessionReadGrace);
                         }});
    }
    if (!terminal_focused()) return InjectBackend::insert_text(text, keys, board);
    return paste_text(text, keys, board,
                      {kControlShiftV, nullptr, [this] { pause(kPasteSettle); }, [this] { pause(kPasteRestoreDelay); }});
  }

  InjectResult clear_field(KeySynth& keys) override {
    if (terminal_focused()) return terminal_clear_line(keys);
    return InjectBackend::clear_field(keys);
  }

  InjectResult delete_words(std::uint32_t n, KeySynth& keys) override {
    if (terminal_focused()) return terminal_delete_words(n, keys, *this);
    return InjectBackend::delete_words(n, keys);
  }

  void pause(std::chrono::milliseconds duration) override {
    if (auto* clipboard = session_clipboard()) {
      clipboard->pause(duration);
    } else if (session_) {
      session_->pause(duration);
    } else {
      std::this_thread::sleep_for(duration);
    }
  }

 private:
  // A lost connection (the compositor restarted, or ended ours on an error) is made again.
  std::expected<void, std::string> reconnect() {
    if (session_ && session_->alive()) return {};
    session_.reset();
    auto made = Session::connect();
    if (!made) return std::unexpected(made.error());
    session_ = std::move(*made);
    return {};
  }

  bool types_text() const { return wayland::types_text(session_->offers(), route_, session_clipboard() != nullptr); }

  // GNOME gives no clipboard to ordinary programs; a remote desktop session has one.
  bool wants_session_clipboard() const {
    return session_ && wayland::wants_session_clipboard(session_->offers(), route_);
  }
  // The portal's own session's, where it granted one; else Mutter's.
  RemoteClipboard* session_clipboard() const {
    if (!wants_session_clipboard()) return nullptr;
    if (portal_ && portal_->clipboard()) return portal_->clipboard();
    return mutter_.get();
  }

  // Mutter's own remote desktop session is opened only once the portal has granted keyboard
  // access, and made again when it ended.
  void open_mutter_clipboard() {
    if (!wants_session_clipboard()) return;
    if (mutter_ && mutter_->alive()) return;
    mutter_.reset();
    auto bus = QDBusConnection::sessionBus();
    if (!RemoteClipboard::mutter_present(bus)) return;
    auto opened = RemoteClipboard::open_mutter(bus);
    if (!opened) {
      log::warn(log::kInjector, "injector.mutter_clipboard", {{"error", opened.error()}});
      return;
    }
    mutter_ = std::move(*opened);
  }

  void tell_before_asking() {
    if (told_before_asking_ || !notice_) return;
    told_before_asking_ = true;
    notice_(kAskingTitle, kAskingText);
  }

  // Told by the app id of the active window, where the compositor names it (wlroots compositors).
  bool terminal_focused() {
    if (!session_) return false;
    auto app_id = session_->active_app_id();
    return app_id && is_terminal_app(*app_id);
  }

  std::unique_ptr<Session> session_;
  Route route_;
  std::unique_ptr<PortalKeyboard> portal_;
  std::optional<std::filesystem::path> portal_token_file_;
  std::unique_ptr<RemoteClipboard> mutter_;  // after portal_: closed first
  UserNotice notice_;
  bool told_before_asking_ = false;
};

}  // namespace

Choice make_wayland_backend(Route route, std::optional<std::filesystem::path> portal_token_file, UserNotice notice) {
  auto session = Session::connect();
  if (!session) {
    return {std::make_unique<WaylandBackend>(nullptr, route, std::move(portal_token_file), std::move(notice)), "",
            session.error()};
  }
  const Offers offers = (*session)->offers();
  Choice choice{
      std::make_unique<WaylandBackend>(std::move(*session), route, std::move(portal_token_file), std::move(notice)),
      "", ""};
  if (uses_virtual_keyboard(offers, route)) {
    choice.route = "wayland virtual keyboard";
  } else if (portal_present()) {
    auto bus = QDBusConnection::sessionBus();
    const bool portal_clipboard = wants_session_clipboard(offers, route) && RemoteClipboard::portal_offers(bus);
    const bool mutter = !portal_clipboard && RemoteClipboard::mutter_present(bus);
    choice.route = types_text(offers, route, portal_clipboard || mutter) ? "remote desktop portal, text typed"
                   : !wants_session_clipboard(offers, route)            ? "remote desktop portal"
                   : portal_clipboard                                   ? "remote desktop portal with its clipboard"
                                                                        : "remote desktop portal, Mutter's clipboard";
  } else {
    choice.reason = kNoRoute;
  }
  return choice;
}

}  // namespace heron::platform::wayland
