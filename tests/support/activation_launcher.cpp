// A stand-in for the desktop's launcher in tests: a small window of its own on the compositor
// (WAYLAND_DISPLAY) that, at the first key pressed in it, asks for an activation token the way a
// launcher does for the program it starts — with its surface, the serial of that key press and the
// program's app id (argv[1]) — and prints "token: <token>". Compositors grant a token that may take
// the focus only for the input of the focused client, which a launcher is when the user picks a
// program in it. It prints "launcher: mapped" once shown and stays until it is ended, since a
// compositor may forget the tokens of a client that left.
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "xdg-activation-v1-client-protocol.h"
#include "xdg-shell-client-protocol.h"

namespace {

struct Launcher {
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  wl_seat* seat = nullptr;
  xdg_wm_base* wm = nullptr;
  xdg_activation_v1* activation = nullptr;
  wl_surface* surface = nullptr;
  wl_keyboard* keyboard = nullptr;
  bool configured = false;
  std::uint32_t key_serial = 0;
  bool key_pressed = false;
  std::string token;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
  auto& l = *static_cast<Launcher*>(data);
  const std::string_view iface(interface);
  if (iface == wl_compositor_interface.name) {
    l.compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
  } else if (iface == wl_shm_interface.name) {
    l.shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (iface == wl_seat_interface.name && l.seat == nullptr) {
    l.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 5));
  } else if (iface == xdg_wm_base_interface.name) {
    l.wm = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
  } else if (iface == xdg_activation_v1_interface.name) {
    l.activation = static_cast<xdg_activation_v1*>(wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
  }
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistry{on_global, on_global_remove};

void on_ping(void*, xdg_wm_base* wm, std::uint32_t serial) { xdg_wm_base_pong(wm, serial); }
const xdg_wm_base_listener kWm{on_ping};

void on_surface_configure(void* data, xdg_surface* surface, std::uint32_t serial) {
  xdg_surface_ack_configure(surface, serial);
  static_cast<Launcher*>(data)->configured = true;
}
const xdg_surface_listener kXdgSurface{on_surface_configure};

void on_toplevel_configure(void*, xdg_toplevel*, std::int32_t, std::int32_t, wl_array*) {}
void on_toplevel_close(void*, xdg_toplevel*) {}
// Bound at version 1: the later events (bounds, capabilities) are never sent.
const xdg_toplevel_listener kToplevel{on_toplevel_configure, on_toplevel_close, nullptr, nullptr};

void on_keymap(void*, wl_keyboard*, std::uint32_t, std::int32_t fd, std::uint32_t) { ::close(fd); }
void on_enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void on_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void on_key(void* data, wl_keyboard*, std::uint32_t serial, std::uint32_t, std::uint32_t, std::uint32_t state) {
  auto& l = *static_cast<Launcher*>(data);
  if (state != WL_KEYBOARD_KEY_STATE_PRESSED || l.key_pressed) return;
  l.key_serial = serial;
  l.key_pressed = true;
}
void on_modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_repeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener kKeyboard{on_keymap, on_enter, on_leave, on_key, on_modifiers, on_repeat};

void on_capabilities(void* data, wl_seat* seat, std::uint32_t caps) {
  auto& l = *static_cast<Launcher*>(data);
  if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0 && l.keyboard == nullptr) {
    l.keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(l.keyboard, &kKeyboard, &l);
  }
}
void on_seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeat{on_capabilities, on_seat_name};

void on_token(void* data, xdg_activation_token_v1*, const char* token) { static_cast<Launcher*>(data)->token = token; }
const xdg_activation_token_v1_listener kToken{on_token};

// A white square to show.
wl_buffer* white_buffer(wl_shm* shm, int size) {
  const int stride = size * 4;
  const int bytes = stride * size;
  const int fd = ::memfd_create("launcher", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, bytes) != 0) return nullptr;
  void* pixels = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (pixels == MAP_FAILED) return nullptr;
  std::memset(pixels, 0xff, bytes);
  ::munmap(pixels, bytes);
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, bytes);
  wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, size, size, stride, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  ::close(fd);
  return buffer;
}

// Dispatches until `done` holds; false when the connection fails.
template <class Pred>
bool dispatch_until(wl_display* display, Pred done) {
  while (!done()) {
    if (wl_display_dispatch(display) < 0) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s APP_ID\n", argv[0]);
    return 2;
  }
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "launcher: no Wayland display\n");
    return 1;
  }
  Launcher l;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, &l);
  wl_display_roundtrip(display);
  if (!l.compositor || !l.shm || !l.seat || !l.wm || !l.activation) {
    std::fprintf(stderr, "launcher: the compositor lacks a global this needs\n");
    return 1;
  }
  xdg_wm_base_add_listener(l.wm, &kWm, &l);
  wl_seat_add_listener(l.seat, &kSeat, &l);

  l.surface = wl_compositor_create_surface(l.compositor);
  xdg_surface* xdg = xdg_wm_base_get_xdg_surface(l.wm, l.surface);
  xdg_surface_add_listener(xdg, &kXdgSurface, &l);
  xdg_toplevel* toplevel = xdg_surface_get_toplevel(xdg);
  xdg_toplevel_add_listener(toplevel, &kToplevel, &l);
  xdg_toplevel_set_title(toplevel, "launcher");
  xdg_toplevel_set_app_id(toplevel, "heron-test-launcher");
  wl_surface_commit(l.surface);
  if (!dispatch_until(display, [&] { return l.configured; })) return 1;
  wl_surface_attach(l.surface, white_buffer(l.shm, 64), 0, 0);
  wl_surface_commit(l.surface);
  wl_display_roundtrip(display);
  std::printf("launcher: mapped\n");
  std::fflush(stdout);
  if (!dispatch_until(display, [&] { return l.key_pressed; })) return 1;

  xdg_activation_token_v1* request = xdg_activation_v1_get_activation_token(l.activation);
  xdg_activation_token_v1_add_listener(request, &kToken, &l);
  xdg_activation_token_v1_set_serial(request, l.key_serial, l.seat);
  xdg_activation_token_v1_set_surface(request, l.surface);
  xdg_activation_token_v1_set_app_id(request, argv[1]);
  xdg_activation_token_v1_commit(request);
  if (!dispatch_until(display, [&] { return !l.token.empty(); })) return 1;
  std::printf("token: %s\n", l.token.c_str());
  std::fflush(stdout);

  // Mapped, and answering the compositor, until ended.
  while (wl_display_dispatch(display) >= 0) {
  }
  return 0;
}
