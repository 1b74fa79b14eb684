#include "platform/x11/focused_window.hpp"

#include <X11/Xutil.h>

#include <string>

#include "platform/linux_desktop.hpp"

namespace heron::platform {

namespace {

// The WM_CLASS names of `w`; false when it has none.
bool class_of(Display* d, Window w, std::string& name, std::string& klass) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return false;
  name = hint.res_name ? hint.res_name : "";
  klass = hint.res_class ? hint.res_class : "";
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return true;
}

// The window carrying WM_CLASS for `w`: `w` or an ancestor (toolkits focus inner windows), else a
// descendant (window managers' frames hold the client inside).
bool find_class(Display* d, Window w, Window root, std::string& name, std::string& klass) {
  for (Window x = w; x && x != root;) {
    if (class_of(d, x, name, klass)) return true;
    Window r = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, x, &r, &parent, &children, &n)) break;
    if (children) XFree(children);
    x = parent;
  }
  Window r = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &r, &parent, &children, &n)) return false;
  bool found = false;
  for (unsigned i = 0; i < n && !found; ++i) found = class_of(d, children[i], name, klass);
  if (children) XFree(children);
  return found;
}

// A window can go away between two look-ups; its errors are no one's concern.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

FocusedWindow focused_window(Display* d) {
  auto* previous = XSetErrorHandler(ignore_x_error);
  struct Restore {
    int (*handler)(Display*, XErrorEvent*);
    Display* d;
    ~Restore() {
      XSync(d, False);
      XSetErrorHandler(handler);
    }
  } restore{previous, d};
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  const Window root = DefaultRootWindow(d);
  if (focus == PointerRoot) {
    Window r = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    focus = XQueryPointer(d, root, &r, &child, &rx, &ry, &wx, &wy, &mask) ? child : 0;
  }
  if (focus == None || focus == root) return {};
  std::string name, klass;
  const bool terminal = find_class(d, focus, root, name, klass) && (is_terminal_app(name) || is_terminal_app(klass));
  return {focus, terminal};
}

}  // namespace heron::platform
