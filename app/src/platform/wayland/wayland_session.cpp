/*
 * Holds one Wayland connection and binds from the registry the seat, the virtual keyboard manager,
 * the data control manager and the foreign toplevel manager. Listener callbacks keep the shared
 * State current: the offers and current selection, our own data source, the open windows and the
 * seat's keymap. Each Session method sends its requests and then calls sync (a roundtrip), so the
 * listeners' updates are in place before it returns. Between operations, a socket notifier on the
 * Qt event loop dispatches events, so the compositor's requests for our text are answered.
 */
#include "platform/wayland/wayland_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <thread>
#include <vector>

#include "lib/posix.hpp"
#include "platform/wayland/keymap.hpp"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace heron::platform::wayland {

namespace {

using Clock = std::chrono::steady_clock;

// The plain-text types we offer, and look for in others' offers, best first.
constexpr std::array<const char*, 5> kTextTypes = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                                    "STRING", "TEXT"};
// Clipboard managers (and password managers' history filters) skip data offered with this type.
constexpr const char* kPasswordManagerHint = "x-kde-passwordManagerHint";

// How long the owner of the clipboard may take to hand its text over, and a reader to take ours.
constexpr auto kTransferLimit = std::chrono::seconds(2);

constexpr std::uint32_t kKeymapFormatXkbV1 = 1;  // wl_keyboard.keymap_format.xkb_v1

// Clamped at 0 so poll never gets a negative timeout, which would wait without end.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Writes all of `data` to `fd` within the transfer limit. SIGPIPE is held back meanwhile: a
// reader that goes away must not end this process.
void write_within_limit(int fd, std::string_view data) {
  // Non-blocking, so a reader that stalls makes write return EAGAIN instead of blocking past the
  // deadline.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // With SIGPIPE blocked for this thread, writing to a closed reader fails with EPIPE and the
  // signal stays pending.
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  bool broken = false;
  auto deadline = Clock::now() + kTransferLimit;
  while (!data.empty()) {
    ssize_t n = posix::retry_eintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // Waits for room for at most the time left; a poll that times out or fails ends the write.
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (posix::retry_eintr([&] { return poll(&p, 1, remaining_ms(deadline)); }) > 0) continue;
    }
    // Only an EPIPE failure can have left a SIGPIPE pending; zero bytes written or other errors
    // just end the write.
    broken = n < 0 && errno == EPIPE;
    break;
  }
  if (broken) {
    timespec none{0, 0};
    // A zero timeout takes each pending SIGPIPE without waiting, so restoring the mask delivers
    // none.
    while (sigtimedwait(&pipe_only, nullptr, &none) > 0) {
    }
  }
  // Restores the caller's mask exactly, including any SIGPIPE block it already had.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Reads `fd` to its end within the transfer limit; nullopt when the writer takes longer.
std::optional<std::string> read_within_limit(int fd) {
  // Each poll waits only for the time left. A timeout or error discards what was read, while end
  // of file returns it, possibly empty.
  std::string out;
  auto deadline = Clock::now() + kTransferLimit;
  char buffer[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (posix::retry_eintr([&] { return poll(&p, 1, remaining_ms(deadline)); }) <= 0) return std::nullopt;
    ssize_t n = posix::retry_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n < 0 && errno == EAGAIN) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

// Shared by the Session methods and every listener, which get it as their user data. It owns every
// proxy of the connection.
struct Session::State {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  zwp_virtual_keyboard_manager_v1* keyboard_manager = nullptr;
  zwlr_data_control_manager_v1* control_manager = nullptr;

  zwp_virtual_keyboard_v1* keyboard = nullptr;
  std::uint32_t modifiers = 0;
  // Used only to work out the modifier mask sent with each modifier key.
  std::vector<std::uint32_t> held;  // evdev codes down, in press order

  zwlr_data_control_device_v1* device = nullptr;
  // Set when the compositor ends the device; open_clipboard then makes a new one.
  bool device_finished = false;
  // Offers announced and not yet replaced, with their types; the one on the clipboard.
  std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers;
  // Null while the clipboard is empty.
  zwlr_data_control_offer_v1* selection = nullptr;

  // Our text while it is on the clipboard; the source is gone once someone else replaced it.
  zwlr_data_control_source_v1* source = nullptr;
  std::string source_text;
  // False for a put-back clipboard that had no text; requests for text types then get nothing
  // written.
  bool source_has_text = true;
  // Other types it offers, with their content (a saved clipboard put back).
  std::vector<std::pair<std::string, std::string>> source_formats;
  // When true, the password manager hint type is answered.
  bool source_transient = false;

  wl_keyboard* seat_keyboard = nullptr;
  // Stays nullopt until the compositor sends a keymap in XKB format.
  std::optional<std::string> keymap;

  // Every toplevel window the compositor has told of, with its app id and whether it is the
  // activated one.
  struct Toplevel {
    std::string app_id;
    bool activated = false;
  };
  zwlr_foreign_toplevel_manager_v1* toplevel_manager = nullptr;
  std::map<zwlr_foreign_toplevel_handle_v1*, Toplevel> toplevels;

  std::unique_ptr<QSocketNotifier> notifier;

  // The notifier goes first, so no dispatch runs against a State being torn down. Objects are
  // destroyed before the managers and seat they came from, and the final flush sends the destroy
  // requests before disconnecting.
  ~State() {
    notifier.reset();
    for (auto& [handle, toplevel] : toplevels) zwlr_foreign_toplevel_handle_v1_destroy(handle);
    // wl_proxy_destroy frees only our proxy and sends no request.
    if (toplevel_manager) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(toplevel_manager));
    if (seat_keyboard) wl_keyboard_destroy(seat_keyboard);
    for (auto& [offer, types] : offers) zwlr_data_control_offer_v1_destroy(offer);
    if (source) zwlr_data_control_source_v1_destroy(source);
    if (device) zwlr_data_control_device_v1_destroy(device);
    if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
    if (control_manager) zwlr_data_control_manager_v1_destroy(control_manager);
    if (keyboard_manager) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(keyboard_manager));
    if (seat) wl_seat_destroy(seat);
    if (registry) wl_registry_destroy(registry);
    if (display) {
      wl_display_flush(display);
      wl_display_disconnect(display);
    }
  }

  // Reads and handles whatever the compositor has sent, without waiting longer than `timeout_ms`
  // for something to arrive (0: only what is there).
  void dispatch(int timeout_ms) {
    while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
    // Flushes before waiting, so requests just made reach the compositor.
    wl_display_flush(display);
    pollfd p{wl_display_get_fd(display), POLLIN, 0};
    if (poll(&p, 1, timeout_ms) > 0) {
      wl_display_read_events(display);
    } else {
      // A read prepared and not performed must be cancelled, or no other read could start.
      wl_display_cancel_read(display);
    }
    wl_display_dispatch_pending(display);
    // Sends whatever requests the listeners issued, such as offer or handle destroys.
    wl_display_flush(display);
  }

  void drop_source() {
    if (source) zwlr_data_control_source_v1_destroy(source);
    source = nullptr;
    // Swapping with empties frees the buffers, not just their contents.
    std::string().swap(source_text);
    std::vector<std::pair<std::string, std::string>>().swap(source_formats);
  }
};

namespace {

// libwayland calls every listener slot, so events we ignore still need a handler.
void on_toplevel_title(void*, zwlr_foreign_toplevel_handle_v1*, const char*) {}

void on_toplevel_app_id(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* app_id) {
  // operator[] creates the entry if the window is not yet listed.
  static_cast<Session::State*>(data)->toplevels[handle].app_id = app_id;
}

void on_toplevel_output(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}

// Recomputed from the whole state array on every state event, so a window that loses focus becomes
// not activated.
void on_toplevel_state(void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_array* states) {
  bool activated = false;
  const auto* state = static_cast<const std::uint32_t*>(states->data);
  for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i) {
    activated = activated || state[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED;
  }
  static_cast<Session::State*>(data)->toplevels[handle].activated = activated;
}

void on_toplevel_done(void*, zwlr_foreign_toplevel_handle_v1*) {}

void on_toplevel_closed(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
  static_cast<Session::State*>(data)->toplevels.erase(handle);
  zwlr_foreign_toplevel_handle_v1_destroy(handle);
}

void on_toplevel_parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}

// The same no-op serves both output_enter and output_leave.
const zwlr_foreign_toplevel_handle_v1_listener kToplevelListener = {
    on_toplevel_title, on_toplevel_app_id, on_toplevel_output, on_toplevel_output, on_toplevel_state,
    on_toplevel_done,  on_toplevel_closed, on_toplevel_parent};

void on_new_toplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
  auto* s = static_cast<Session::State*>(data);
  // Listed at once, so a window that never names itself is still tracked, with an empty app id.
  s->toplevels[handle];
  zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kToplevelListener, s);
}

// Nothing more comes from this manager. The pointer is cleared so active_app_id gives up and the
// destructor does not free the proxy again.
void on_toplevels_finished(void* data, zwlr_foreign_toplevel_manager_v1* manager) {
  auto* s = static_cast<Session::State*>(data);
  wl_proxy_destroy(reinterpret_cast<wl_proxy*>(manager));
  s->toplevel_manager = nullptr;
}

const zwlr_foreign_toplevel_manager_v1_listener kToplevelManagerListener = {on_new_toplevel, on_toplevels_finished};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
  auto* s = static_cast<Session::State*>(data);
  std::string_view which(interface);
  // Only the first seat and the first toplevel manager are bound.
  if (which == wl_seat_interface.name && !s->seat) {
    s->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (which == zwp_virtual_keyboard_manager_v1_interface.name) {
    s->keyboard_manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
  } else if (which == zwlr_data_control_manager_v1_interface.name) {
    s->control_manager = static_cast<zwlr_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
  } else if (which == zwlr_foreign_toplevel_manager_v1_interface.name && !s->toplevel_manager) {
    s->toplevel_manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_foreign_toplevel_manager_v1_interface, std::min(version, 3u)));
    zwlr_foreign_toplevel_manager_v1_add_listener(s->toplevel_manager, &kToplevelManagerListener, s);
  }
}

void on_global_remove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

void on_offer_type(void* data, zwlr_data_control_offer_v1* offer, const char* type) {
  auto* s = static_cast<Session::State*>(data);
  s->offers[offer].emplace_back(type);
}

const zwlr_data_control_offer_v1_listener kOfferListener = {on_offer_type};

void on_data_offer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  auto* s = static_cast<Session::State*>(data);
  // The entry is made before any type arrives, so an offer without types is still tracked and
  // later destroyed.
  s->offers[offer];
  zwlr_data_control_offer_v1_add_listener(offer, &kOfferListener, s);
}

// A new selection replaces the old one, whose offer is erased and destroyed. A null offer means
// the clipboard was emptied.
void on_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  auto* s = static_cast<Session::State*>(data);
  if (s->selection && s->selection != offer) {
    s->offers.erase(s->selection);
    zwlr_data_control_offer_v1_destroy(s->selection);
  }
  s->selection = offer;
}

void on_finished(void* data, zwlr_data_control_device_v1*) { static_cast<Session::State*>(data)->device_finished = true; }

void on_primary_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  // Not asked for (version 1 is bound), but an offer announced for it is still ours to destroy.
  auto* s = static_cast<Session::State*>(data);
  if (offer && offer != s->selection) {
    s->offers.erase(offer);
    zwlr_data_control_offer_v1_destroy(offer);
  }
}

const zwlr_data_control_device_v1_listener kDeviceListener = {on_data_offer, on_selection, on_finished,
                                                              on_primary_selection};

// Answers only our current source. The hint type gets a marker only when transient, a saved format
// gets its own content, and any other type gets our text. The fd is always closed, so a request
// with nothing to write reads as empty.
void on_send(void* data, zwlr_data_control_source_v1* source, const char* type, std::int32_t fd) {
  auto* s = static_cast<Session::State*>(data);
  if (source == s->source) {
    std::string_view wanted(type);
    auto format = std::ranges::find(s->source_formats, wanted, &std::pair<std::string, std::string>::first);
    if (wanted == kPasswordManagerHint) {
      if (s->source_transient) write_within_limit(fd, "secret");
    } else if (format != s->source_formats.end()) {
      write_within_limit(fd, format->second);
    } else if (s->source_has_text) {
      write_within_limit(fd, s->source_text);
    }
  }
  close(fd);
}

// Another client took the clipboard: ours is dropped, so holds_last_write turns false and
// read_text reads the new owner's offer.
void on_cancelled(void* data, zwlr_data_control_source_v1* source) {
  auto* s = static_cast<Session::State*>(data);
  if (source == s->source) s->drop_source();
}

const zwlr_data_control_source_v1_listener kSourceListener = {on_send, on_cancelled};

// Maps the compositor's fd read-only, copies it, and cuts the copy at the first NUL, since the
// keymap arrives as a C string. Another format or a zero size leaves the previous keymap in place.
void on_keymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
  auto* s = static_cast<Session::State*>(data);
  if (format == kKeymapFormatXkbV1 && size > 0) {
    if (void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0); map != MAP_FAILED) {
      std::string text(static_cast<const char*>(map), size);
      munmap(map, size);
      if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
      s->keymap = std::move(text);
    }
  }
  close(fd);
}
void on_enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void on_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void on_key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_repeat_info(void*, wl_keyboard*, std::int32_t, std::int32_t) {}

const wl_keyboard_listener kKeyboardListener = {on_keymap, on_enter, on_leave, on_key, on_modifiers, on_repeat_info};

}  // namespace

Session::Session(std::unique_ptr<State> state) : s_(std::move(state)) {
  // The three flags follow from which globals the initial roundtrip bound.
  offers_ = {s_->seat != nullptr, s_->keyboard_manager != nullptr, s_->control_manager != nullptr};
  // Between operations Qt's event loop runs: it hands us the compositor's requests for our text.
  if (QCoreApplication::instance()) {
    s_->notifier = std::make_unique<QSocketNotifier>(wl_display_get_fd(s_->display), QSocketNotifier::Read);
    // Captures the raw State pointer; the notifier is owned by State and destroyed first in
    // ~State.
    QObject::connect(s_->notifier.get(), &QSocketNotifier::activated, [state = s_.get()] { state->dispatch(0); });
  }
}

Session::~Session() = default;

std::expected<std::unique_ptr<Session>, std::string> Session::connect() {
  auto state = std::make_unique<State>();
  // libwayland takes an empty WAYLAND_DISPLAY as a socket named "": a Wayland session that left it
  // empty has its compositor at the default socket.
  const char* name = std::getenv("WAYLAND_DISPLAY");
  const char* socket = name && *name ? name : "wayland-0";
  state->display = wl_display_connect(socket);
  if (!state->display) {
    return std::unexpected(std::string("wayland: cannot connect to the compositor at ") + socket + ": " +
                           posix::errno_text(errno));
  }
  state->registry = wl_display_get_registry(state->display);
  wl_registry_add_listener(state->registry, &kRegistryListener, state.get());
  // After this roundtrip every global has reached on_global, so the constructor sees all that were
  // bound.
  if (wl_display_roundtrip(state->display) < 0) {
    return std::unexpected("wayland: the compositor ended the connection while listing its globals");
  }
  return std::unique_ptr<Session>(new Session(std::move(state)));
}

// Once the connection has an error it keeps it, so a dead Session stays dead.
bool Session::alive() const { return wl_display_get_error(s_->display) == 0; }

// Syncs for the latest window states, then returns the app id of the first activated window in the
// map's order. It returns nullopt when no window is activated, there is no manager or the sync
// fails.
std::optional<std::string> Session::active_app_id() {
  if (!s_->toplevel_manager || !sync("asking for the active window")) return std::nullopt;
  for (const auto& [handle, toplevel] : s_->toplevels) {
    if (toplevel.activated) return toplevel.app_id;
  }
  return std::nullopt;
}

// On failure, the message names the protocol error's interface and code where the compositor sent
// one, else the connection's errno text.
std::expected<void, std::string> Session::sync(std::string_view what) {
  if (wl_display_roundtrip(s_->display) >= 0) return {};
  std::string out = "wayland: the compositor ended the connection while " + std::string(what);
  const wl_interface* interface = nullptr;
  std::uint32_t id = 0;
  std::uint32_t code = wl_display_get_protocol_error(s_->display, &interface, &id);
  if (interface) {
    out += " (" + std::string(interface->name) + " error " + std::to_string(code) + ")";
  } else if (int error = wl_display_get_error(s_->display)) {
    out += std::string(" (") + posix::errno_text(error) + ")";
  }
  return std::unexpected(out);
}

std::expected<void, std::string> Session::prepare_keyboard() {
  // Set up once; later calls reuse the keyboard.
  if (s_->keyboard) return {};
  if (!s_->seat) return std::unexpected("wayland: the compositor has no seat");
  if (!s_->keyboard_manager) return std::unexpected("wayland: the compositor offers no virtual keyboard");
  s_->keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(s_->keyboard_manager, s_->seat);

  std::string_view text = keymap_text();
  // The keymap goes to the compositor through an anonymous memory file.
  int fd = memfd_create("heron-keymap", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string("wayland: cannot hold the keymap: ") + posix::errno_text(errno));
  // The keymap is handed over as a C string: its text, then the terminating zero.
  auto written = posix::write_all(fd, text);
  if (written) written = posix::write_all(fd, std::string_view("", 1));
  if (!written) {
    close(fd);
    return std::unexpected("wayland: cannot hold the keymap: " + written.error());
  }
  // The request carries a duplicate of the descriptor, so ours can go at once.
  zwp_virtual_keyboard_v1_keymap(s_->keyboard, kKeymapFormatXkbV1, fd, static_cast<std::uint32_t>(text.size() + 1));
  close(fd);
  // The sync makes a protocol error from the keymap show here and not on the first key.
  return sync("setting up the virtual keyboard");
}

std::expected<void, std::string> Session::key(std::uint32_t code, bool down) {
  if (auto r = prepare_keyboard(); !r) return r;
  // A millisecond timestamp from the steady clock, truncated to 32 bits.
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  zwp_virtual_keyboard_v1_key(s_->keyboard, static_cast<std::uint32_t>(now), code,
                              down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  if (down) {
    s_->held.push_back(code);
  } else {
    forget_last_press(s_->held, code);
  }
  // The compositor keeps no modifier state of its own for a virtual keyboard: it announces ours.
  if (modifier_mask(code) != 0) {
    std::uint32_t mods = 0;
    for (auto held : s_->held) mods |= modifier_mask(held);
    if (mods != s_->modifiers) {
      s_->modifiers = mods;
      zwp_virtual_keyboard_v1_modifiers(s_->keyboard, mods, 0, 0, 0);
    }
  }
  // One roundtrip per key, so a failure is reported on the key that caused it.
  return sync("posting a key event");
}

std::expected<void, std::string> Session::open_clipboard() {
  // The device is reused until the compositor finishes it, then destroyed and made anew.
  if (s_->device && !s_->device_finished) return {};
  if (!s_->seat) return std::unexpected("wayland: the compositor has no seat");
  if (!s_->control_manager) return std::unexpected("wayland: the compositor offers no clipboard access (data control)");
  if (s_->device) {
    zwlr_data_control_device_v1_destroy(s_->device);
    s_->device_finished = false;
  }
  s_->device = zwlr_data_control_manager_v1_get_data_device(s_->control_manager, s_->seat);
  zwlr_data_control_device_v1_add_listener(s_->device, &kDeviceListener, s_.get());
  // The sync brings in the current selection and its types before clipboard calls look at them.
  return sync("opening the clipboard");
}

namespace {

bool is_text_type(std::string_view type) {
  return std::ranges::find(kTextTypes, type) != kTextTypes.end();
}

}  // namespace

// The content of `type` on the clipboard's current offer (another client's).
std::optional<std::string> Session::receive(const std::string& type) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  zwlr_data_control_offer_v1_receive(s_->selection, type.c_str(), fds[1]);
  wl_display_flush(s_->display);
  close(fds[1]);
  auto data = read_within_limit(fds[0]);
  close(fds[0]);
  return data;
}

// Syncs first so the selection is current. Text types are tried best first, and only the first one
// offered is read.
std::optional<std::string> Session::read_text() {
  if (!open_clipboard() || !sync("reading the clipboard")) return std::nullopt;
  if (s_->source) {  // ours: answering our own request would wait on ourselves
    if (!s_->source_has_text) return std::nullopt;
    return s_->source_text;
  }
  if (!s_->selection) return std::nullopt;
  const auto& types = s_->offers[s_->selection];
  for (const char* type : kTextTypes) {
    if (std::find(types.begin(), types.end(), type) != types.end()) return receive(type);
  }
  return std::nullopt;
}

// Takes the text from read_text, then every other type except the hint. A type that fails, is
// empty or would push the total over kMaxSavedPasteboard is listed as lost. A later, smaller type
// may still fit.
SavedPasteboard Session::save() {
  SavedPasteboard saved{read_text(), {}, {}};
  if (s_->source) {
    saved.formats = s_->source_formats;
    return saved;
  }
  if (!s_->selection) return saved;
  std::size_t total = saved.text ? saved.text->size() : 0;
  const auto types = s_->offers[s_->selection];
  for (const auto& type : types) {
    if (is_text_type(type) || type == kPasswordManagerHint) continue;
    auto data = receive(type);
    if (!data || data->empty() || total + data->size() > kMaxSavedPasteboard) {
      saved.lost.push_back(type);
      continue;
    }
    total += data->size();
    saved.formats.emplace_back(type, std::move(*data));
  }
  return saved;
}

// The types are announced before set_selection makes the source the clipboard. Every text type is
// offered for text, and the hint only when transient.
std::expected<void, std::string> Session::offer(std::optional<std::string> text,
                                                std::vector<std::pair<std::string, std::string>> formats,
                                                bool transient) {
  if (auto r = open_clipboard(); !r) return r;
  auto* source = zwlr_data_control_manager_v1_create_data_source(s_->control_manager);
  zwlr_data_control_source_v1_add_listener(source, &kSourceListener, s_.get());
  if (text) {
    for (const char* type : kTextTypes) zwlr_data_control_source_v1_offer(source, type);
  }
  for (const auto& f : formats) zwlr_data_control_source_v1_offer(source, f.first.c_str());
  if (transient) zwlr_data_control_source_v1_offer(source, kPasswordManagerHint);
  zwlr_data_control_device_v1_set_selection(s_->device, source);
  // The old source is dropped only after the new one is set.
  s_->drop_source();
  s_->source = source;
  s_->source_has_text = text.has_value();
  s_->source_text = std::move(text).value_or(std::string());
  s_->source_formats = std::move(formats);
  s_->source_transient = transient;
  if (auto r = sync("setting the clipboard"); !r) {
    // Cleared first, so drop_source only empties the stored content.
    s_->source = nullptr;  // gone with the connection
    s_->drop_source();
    return r;
  }
  return {};
}

std::expected<void, std::string> Session::write_text(std::string_view text, Retention retention) {
  return offer(std::string(text), {}, retention == Retention::Transient);
}

void Session::put_back(SavedPasteboard saved) {
  // Nothing was saved, so the clipboard is left empty.
  if (!saved.text && saved.formats.empty()) {
    clear();
    return;
  }
  (void)offer(std::move(saved.text), std::move(saved.formats), false);  // a failure leaves it cleared
}

void Session::clear() {
  if (!open_clipboard()) return;
  // A null source empties the clipboard.
  zwlr_data_control_device_v1_set_selection(s_->device, nullptr);
  s_->drop_source();
  (void)sync("emptying the clipboard");
}

bool Session::holds_last_write() {
  if (!s_->source) return false;
  // The sync lets a pending cancelled event clear our source before the check.
  if (!sync("looking at the clipboard")) return false;
  return s_->source != nullptr;
}

std::optional<std::string> Session::keyboard_keymap() {
  if (!s_->seat) return std::nullopt;
  if (!s_->seat_keyboard) {
    // Asked for once. The compositor then sends the keymap, which the sync below receives.
    s_->seat_keyboard = wl_seat_get_keyboard(s_->seat);
    wl_keyboard_add_listener(s_->seat_keyboard, &kKeyboardListener, s_.get());
  }
  if (!sync("reading the keyboard layout")) return std::nullopt;
  return s_->keymap;
}

// Dispatches until the deadline, so requests for our text are answered meanwhile; dispatch returns
// on each event, hence the loop. A connection that is dead or dies midway sleeps out the rest.
void Session::pause(std::chrono::milliseconds duration) {
  auto deadline = Clock::now() + duration;
  if (!alive()) {
    std::this_thread::sleep_until(deadline);
    return;
  }
  do {
    s_->dispatch(remaining_ms(deadline));
  } while (Clock::now() < deadline && alive());
  if (Clock::now() < deadline) std::this_thread::sleep_until(deadline);
}

}  // namespace heron::platform::wayland
