#include "platform/macos/pasteboard_access.hpp"

namespace heron::platform {

namespace {

constexpr ClipboardNotice kNotKept{
    "Heron did not keep your clipboard",
    "macOS lets Heron read the clipboard only with your permission, so what you had copied was replaced by "
    "the dictated text, which was then cleared. To keep your clipboard, choose “Keep my clipboard…” in "
    "Heron's menu."};

constexpr std::string_view kAskExplanation =
    "Heron pastes what you dictate through the clipboard and then puts back what you had copied. macOS "
    "lets it read the clipboard only with your permission.\n\n"
    "When you continue, macOS asks whether Heron may read what you copied in other apps: choose Allow. "
    "Then, in System Settings, Privacy & Security, set Heron's access to the pasteboard to "
    "“Always Allow”, so that it is not asked again at every dictation.";

constexpr std::string_view kDeniedExplanation =
    "You chose that Heron may never read the clipboard, so macOS does not ask again, and what you had "
    "copied is cleared by each dictated text. To keep it, set Heron's access to the pasteboard to "
    "“Always Allow” in System Settings, Privacy & Security.";

}  // namespace

PasteboardAccess pasteboard_access_of(std::optional<long> behavior) {
  if (!behavior) return PasteboardAccess::Unrestricted;
  switch (*behavior) {
    case 0:
      return PasteboardAccess::Default;
    case 2:
      return PasteboardAccess::AlwaysAllow;
    case 3:
      return PasteboardAccess::AlwaysDeny;
    default:
      return PasteboardAccess::Ask;
  }
}

bool may_read_silently(PasteboardAccess access) {
  return access == PasteboardAccess::Unrestricted || access == PasteboardAccess::AlwaysAllow;
}

std::optional<ClipboardNotice> ClipboardKeeping::on_unsaved_insert(PasteboardAccess access) {
  if (may_read_silently(access) || access == PasteboardAccess::AlwaysDeny || told_) return std::nullopt;
  told_ = true;
  return kNotKept;
}

std::string_view ClipboardKeeping::explanation(PasteboardAccess access) {
  if (!offers_keep_item(access)) return {};
  return access == PasteboardAccess::AlwaysDeny ? kDeniedExplanation : kAskExplanation;
}

}  // namespace heron::platform
