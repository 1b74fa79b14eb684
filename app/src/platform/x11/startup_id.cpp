#include "platform/x11/startup_id.hpp"

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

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

// The X server's time now: the time stamp of a property change on a window made for it.
std::optional<xcb_timestamp_t> server_time(xcb_connection_t* c) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  if (screens.rem == 0) return std::nullopt;
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screens.data->root, -1, -1, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  xcb_change_property(c, XCB_PROP_MODE_APPEND, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
  xcb_flush(c);
  std::optional<xcb_timestamp_t> time;
  for (const auto deadline = Clock::now() + kAnswerLimit; !time;) {
    Event e = next_event(c, deadline);
    if (!e) break;
    if ((e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
      time = reinterpret_cast<xcb_property_notify_event_t*>(e.get())->time;
    }
  }
  xcb_destroy_window(c, window);
  xcb_flush(c);
  return time;
}

}  // namespace

std::string startup_id_now(std::string_view app_id) {
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c(xcb_connect(nullptr, nullptr), &xcb_disconnect);
  if (xcb_connection_has_error(c.get()) != 0) return {};
  const auto time = server_time(c.get());
  if (!time) return {};
  static std::atomic<unsigned> counter{0};
  return std::string(app_id) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "_TIME" +
         std::to_string(*time);
}

}  // namespace heron::platform::x11
