#include "platform/wayland/wayland_backend.hpp"

#include <thread>
#include <vector>

#include "injector/key_sequences.hpp"
#include "platform/linux_desktop.hpp"
#include "platform/wayland/keymap.hpp"
#include "platform/wayland/portal.hpp"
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

class DataControlPasteboard : public Pasteboard {
 public:
  explicit DataControlPasteboard(Session& session) : session_(session) {}

  std::optional<std::string> read_text() override { return session_.read_text(); }
  std::expected<void, std::string> write_text(std::string_view text, Retention retention) override {
    return session_.write_text(text, retention);
  }
  void clear() override { session_.clear(); }
  bool holds_last_write() override { return session_.holds_last_write(); }
  SavedPasteboard save() override { return session_.save(); }
  void put_back(SavedPasteboard saved) override { session_.put_back(std::move(saved)); }

 private:
  Session& session_;
};

bool uses_virtual_keyboard(const Offers& offers, Route route) {
  return route == Route::Auto && offers.seat && offers.virtual_keyboard && offers.data_control;
}

// Text goes key by key where the portal posts the keys and there is no clipboard to paste from.
bool types_text(const Offers& offers, Route route) { return route == Route::PortalTyping || !offers.data_control; }

class WaylandBackend : public InjectBackend {
 public:
  WaylandBackend(std::unique_ptr<Session> session, Route route, std::optional<std::filesystem::path> portal_token_file)
      : session_(std::move(session)), route_(route), portal_token_file_(std::move(portal_token_file)) {}

  std::expected<std::unique_ptr<KeySynth>, std::string> create_synth() override {
    if (auto r = reconnect(); !r) return std::unexpected(r.error());
    if (uses_virtual_keyboard(session_->offers(), route_)) {
      if (auto r = session_->prepare_keyboard(); !r) {
        session_.reset();  // the next operation starts afresh
        return std::unexpected(r.error());
      }
      return make_virtual_key_synth(*session_);
    }
    // The portal session is opened once and kept; once refused or ended, the next operation asks
    // again.
    if (!portal_ || !portal_->alive()) {
      portal_.reset();
      if (!portal_present()) return std::unexpected(kNoRoute);
      auto opened = PortalKeyboard::open(portal_token_file_);
      if (!opened) return std::unexpected(opened.error());
      portal_ = std::move(*opened);
    }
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
    if (auto r = session_->open_clipboard(); !r) return std::unexpected(r.error());
    return std::make_unique<DataControlPasteboard>(*session_);
  }

  // Without a clipboard to paste from, the text is typed through the portal. A terminal pastes on
  // Control+Shift+V (Control+V is a control character there); what it does with a line break in
  // the text is its own affair: with bracketed paste on (shells), the text is inserted without
  // running anything, else every line break is an Enter.
  InjectResult insert_text(const std::string& text, KeySynth& keys, Pasteboard& board) override {
    if (types_text() && portal_) return type_text(text, session_->keyboard_keymap(), *portal_, *this);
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
    if (session_) {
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

  bool types_text() const { return wayland::types_text(session_->offers(), route_); }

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
};

}  // namespace

Choice make_wayland_backend(Route route, std::optional<std::filesystem::path> portal_token_file) {
  auto session = Session::connect();
  if (!session) {
    return {std::make_unique<WaylandBackend>(nullptr, route, std::move(portal_token_file)), "", session.error()};
  }
  const Offers offers = (*session)->offers();
  Choice choice{std::make_unique<WaylandBackend>(std::move(*session), route, std::move(portal_token_file)), "", ""};
  if (uses_virtual_keyboard(offers, route)) {
    choice.route = "wayland virtual keyboard";
  } else if (portal_present()) {
    choice.route = types_text(offers, route) ? "remote desktop portal, text typed" : "remote desktop portal";
  } else {
    choice.reason = kNoRoute;
  }
  return choice;
}

}  // namespace heron::platform::wayland
