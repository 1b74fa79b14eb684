#include "platform/x11/startup_id.hpp"

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "lib/posix.hpp"

namespace heron::platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAnswerLimit = std::chrono::seconds(1);

struct FreeEvent {
  void operator()(xcb_generic_event_t* e) const { std::free(e); }
};
using Event = std::unique_ptr<xcb_generic_event_t, FreeEvent>;

// The next event within `deadline`, or null.
Event next_event(xcb_connection_t* c, Clock::time_point deadline) {
  for (;;) {
    if (Event e{xcb_poll_for_event(c)}) return e;
    if (xcb_connection_has_error(c) != 0) return nullptr;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    if (left <= 0 || posix::retry_eintr([&] { return ::poll(&p, 1, static_cast<int>(left)); }) <= 0) return nullptr;
  }
}

// A connection of its own to the display DISPLAY names, with a 1×1 input-only window of its own on
// the first screen; the window goes with the connection.
struct ScratchWindow {
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c{xcb_connect(nullptr, nullptr), &xcb_disconnect};
  xcb_window_t root = XCB_WINDOW_NONE;
  xcb_window_t window = XCB_WINDOW_NONE;

  // False without an X server or a screen.
  bool open(std::uint32_t event_mask) {
    if (xcb_connection_has_error(c.get()) != 0) return false;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    if (screens.rem == 0) return false;
    root = screens.data->root;
    window = xcb_generate_id(c.get());
    xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, window, root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &event_mask);
    return true;
  }
};

// The X server's time now: the time stamp of a property change on a window made for it.
std::optional<xcb_timestamp_t> server_time() {
  ScratchWindow x;
  if (!x.open(XCB_EVENT_MASK_PROPERTY_CHANGE)) return std::nullopt;
  xcb_connection_t* c = x.c.get();
  xcb_change_property(c, XCB_PROP_MODE_APPEND, x.window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
  xcb_flush(c);
  for (const auto deadline = Clock::now() + kAnswerLimit;;) {
    Event e = next_event(c, deadline);
    if (!e) return std::nullopt;
    if ((e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
      return reinterpret_cast<xcb_property_notify_event_t*>(e.get())->time;
    }
  }
}

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
  const xcb_atom_t atom = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(reply);
  return atom;
}

// A value of the protocol's key=value pairs: quoted, with '"' and '\' escaped.
std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (char ch : value) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + '"';
}

}  // namespace

void send_startup_remove(std::string_view id) {
  // The message names a window of the sender's: one that exists only for it.
  ScratchWindow x;
  if (!x.open(0)) return;
  xcb_connection_t* c = x.c.get();
  const xcb_atom_t begin = intern(c, "_NET_STARTUP_INFO_BEGIN");
  const xcb_atom_t more = intern(c, "_NET_STARTUP_INFO");
  if (begin == XCB_ATOM_NONE || more == XCB_ATOM_NONE) return;
  // The text and its terminating NUL, 20 bytes per client message.
  std::string text = "remove: ID=" + quoted(id);
  text.push_back('\0');
  for (std::size_t at = 0; at < text.size(); at += 20) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 8;
    event.window = x.window;
    event.type = at == 0 ? begin : more;
    text.copy(reinterpret_cast<char*>(event.data.data8), 20, at);
    xcb_send_event(c, 0, x.root, XCB_EVENT_MASK_PROPERTY_CHANGE, reinterpret_cast<const char*>(&event));
  }
  xcb_flush(c);
}

std::string startup_id_now(std::string_view app_id) {
  const auto time = server_time();
  if (!time) return {};
  static std::atomic<unsigned> counter{0};
  return std::string(app_id) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "_TIME" +
         std::to_string(*time);
}

}  // namespace heron::platform::x11
