/*
 * Works out which keysyms the user's XKB keymap can type on every layout, turns the text into
 * keysyms, and posts them one by one through the portal keyboard from a worker thread. Meanwhile
 * the main thread keeps Qt's event loop running and passes on stop requests. type_text runs its
 * checks in a fixed order (keymap present, keymap readable, every character typable, session
 * alive), so no key goes out unless the whole text can be typed. It also supplies the empty
 * pasteboard that this route uses in place of a clipboard.
 */
#include "platform/wayland/typing.hpp"

#include <xkbcommon/xkbcommon.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "injector/key_sequences.hpp"
#include "lib/text.hpp"
#include "platform/linux_desktop.hpp"
#include "platform/wayland/portal.hpp"

namespace heron::platform::wayland {

namespace {

// Reads nothing, refuses every write and never claims the last write, so no paste or put-back runs
// on it.
class NoClipboard : public Pasteboard {
 public:
  std::optional<std::string> read_text() override { return std::nullopt; }
  std::expected<void, std::string> write_text(std::string_view, Retention) override {
    return std::unexpected(std::string("wayland: the compositor offers no clipboard access"));
  }
  void clear() override {}
  bool holds_last_write() override { return false; }
};

// Every failure on this route is reported as a clipboard error, since typing only happens for want
// of a clipboard.
std::unexpected<InjectError> clipboard_error(std::string detail) {
  return std::unexpected(InjectError{InjectError::Kind::Clipboard, std::move(detail)});
}

}  // namespace

std::optional<std::set<std::uint32_t>> typable_keysyms(std::string_view keymap_text) {
  // Without default include paths or environment names, the keymap is compiled from the given text
  // alone.
  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(
      xkb_context_new(static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES)),
      &xkb_context_unref);
  if (!context) return std::nullopt;
  // Copied so the C API gets a NUL-terminated string.
  std::string text(keymap_text);
  std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
      xkb_keymap_new_from_string(context.get(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS),
      &xkb_keymap_unref);
  if (!keymap) return std::nullopt;
  // The layout in use is not known here: a keysym counts only when every layout has it.
  const xkb_layout_index_t layouts = std::max<xkb_layout_index_t>(1, xkb_keymap_num_layouts(keymap.get()));
  std::vector<std::set<std::uint32_t>> per_layout(layouts);
  for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap.get()); key <= xkb_keymap_max_keycode(keymap.get()); ++key) {
    const xkb_layout_index_t key_layouts = xkb_keymap_num_layouts_for_key(keymap.get(), key);
    if (key_layouts == 0) continue;
    for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
      // A key with fewer layouts than the keymap uses its last one for the layouts beyond it: a
      // one-layout key in a two-layout keymap counts its layout 0 for layout 1 as well.
      const xkb_layout_index_t own = std::min(layout, key_layouts - 1);
      for (xkb_level_index_t level = 0; level < xkb_keymap_num_levels_for_key(keymap.get(), key, own); ++level) {
        const xkb_keysym_t* syms = nullptr;
        int n = xkb_keymap_key_get_syms_by_level(keymap.get(), key, own, level, &syms);
        for (int i = 0; i < n; ++i) per_layout[layout].insert(syms[i]);
      }
    }
  }
  // Intersection over layouts: {a,b,c} and {a,c} leave {a,c}.
  std::set<std::uint32_t> all = per_layout[0];
  for (std::size_t l = 1; l < per_layout.size(); ++l) {
    std::erase_if(all, [&](std::uint32_t sym) { return !per_layout[l].contains(sym); });
  }
  return all;
}

std::expected<std::vector<std::uint32_t>, std::string> keysyms_for(std::string_view text,
                                                                   const std::set<std::uint32_t>& typable) {
  auto syms = keysyms_of_text(text);
  if (!syms) return std::unexpected("wayland: no clipboard access, and " + syms.error());
  // Return and Tab are on every keyboard, whatever the layout lists.
  for (std::uint32_t sym : *syms) {
    // The first character outside the set rejects the whole text.
    if (sym == XKB_KEY_Return || sym == XKB_KEY_Tab || typable.contains(sym)) continue;
    return std::unexpected("wayland: no clipboard access, and the keyboard layout cannot type \"" +
                           text::utf8_of(xkb_keysym_to_utf32(sym)) + "\"");
  }
  return syms;
}

InjectResult type_text(std::string_view text, const std::optional<std::string>& keymap, PortalKeyboard& keyboard,
                       const InjectBackend& backend) {
  if (!keymap) return clipboard_error("wayland: no clipboard access and no keyboard layout to type with");
  auto typable = typable_keysyms(*keymap);
  if (!typable) return clipboard_error("wayland: no clipboard access and the keyboard layout is unreadable");
  auto syms = keysyms_for(text, *typable);
  if (!syms) return clipboard_error(syms.error());
  if (!keyboard.alive()) return checked(std::unexpected(std::string("wayland: the remote desktop session has ended")));
  // Each key is a round trip to the portal, a long text many seconds of them: they go from a thread
  // of their own while the main thread keeps its event loop running and asks whether to stop.
  std::atomic<bool> stop{false}, finished{false};
  // The worker writes result only before setting finished, and the main thread reads it only after
  // join.
  InjectResult result;
  std::thread typist([&, post = keyboard.keysym_poster()] {
    {
      // This scope closes before finished is set, so held keys are released before the main loop
      // can stop waiting.
      HeldKeys<std::uint32_t> held(post);  // releases what it holds on every way out
      for (std::uint32_t sym : *syms) {
        // Checked before each key. Keys already posted stay typed.
        if (stop) {
          result = stopped();
          break;
        }
        if (auto r = held.click(sym); !r) {
          result = checked(std::unexpected("typing the text failed: " + r.error()));
          break;
        }
      }
    }
    finished = true;
  });
  // Up to 10 ms of events, then a 2 ms sleep. The loop ends only once the worker has finished, so
  // join does not block the event loop.
  while (!finished) {
    if (backend.stop_requested()) stop = true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  typist.join();
  return result;
}

std::unique_ptr<Pasteboard> make_no_clipboard() { return std::make_unique<NoClipboard>(); }

}  // namespace heron::platform::wayland
