// Keeping the user's clipboard across inserts where reading the general pasteboard is a permission
// the user sets per program (macOS 15.4 and later: ask, always allow, always deny). The system
// lists a program under that setting only once the program has asked, so the receiver asks once,
// on the user's request (the tray's "Keep my clipboard…"); until the user chose "always allow" an
// insert does not read the pasteboard, which is then left empty, and the user is told so once.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace heron::platform {

// NSPasteboardAccessBehavior by its documented values; Unrestricted is a system without it.
enum class PasteboardAccess : std::int8_t { Unrestricted = -1, Default = 0, Ask = 1, AlwaysAllow = 2, AlwaysDeny = 3 };

// The access for a behaviour read from the pasteboard (nullopt: the system has none). A value
// this code does not know is taken as one that asks.
PasteboardAccess pasteboard_access_of(std::optional<long> behavior);

// Whether the pasteboard can be read with no privacy alert.
bool may_read_silently(PasteboardAccess access);

struct ClipboardNotice {
  std::string_view title;
  std::string_view text;
};

inline constexpr std::string_view kKeepClipboardText = "Keep my clipboard…";

// What the user is told, and when.
class ClipboardKeeping {
 public:
  // An insert is going ahead without saving the pasteboard. The notice to show: the first time in
  // this run, and never to a user who chose "always deny" (they decided; the log says it).
  std::optional<ClipboardNotice> on_unsaved_insert(PasteboardAccess access);

  // Whether the tray offers kKeepClipboardText: while reading would not go through silently.
  static bool offers_keep_item(PasteboardAccess access) { return !may_read_silently(access); }
  // What the item explains before the system is asked.
  static std::string_view explanation(PasteboardAccess access);
  // Whether choosing the item then reads the pasteboard once, so that the system asks: not after
  // "always deny", where the system asks nothing and only Settings can change it.
  static bool asks_system(PasteboardAccess access) { return offers_keep_item(access) && access != PasteboardAccess::AlwaysDeny; }

 private:
  bool told_ = false;
};

}  // namespace heron::platform
