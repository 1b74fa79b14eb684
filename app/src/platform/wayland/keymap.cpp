/*
 * Builds the XKB keymap text for the virtual keyboard once and maps key references onto evdev
 * codes that agree with it. The text defines a few named keys and the 26 letters on the PC letter
 * rows; each XKB keycode in it is the evdev code plus 8. evdev_code places a NamedKey or lowercase
 * letter in that layout, and modifier_mask gives the modifier bit that Shift or Control sets while
 * held. kRows and kRowStart are the single source for both the keymap text and the lookup, so the
 * two cannot drift apart.
 */
#include "platform/wayland/keymap.hpp"

#include <array>
#include <string>

namespace heron::platform::wayland {

namespace {

// evdev codes (XKB keycodes are these plus 8).
constexpr std::uint32_t kBackspace = 14;
// In the keymap text each of these appears as its value plus 8, for example Tab 15 becomes keycode
// 23 and Insert 110 becomes 118.
constexpr std::uint32_t kTab = 15;
constexpr std::uint32_t kEnter = 28;
constexpr std::uint32_t kLeftCtrl = 29;
constexpr std::uint32_t kLeftShift = 42;
constexpr std::uint32_t kInsert = 110;

// The letter rows of the usual PC keyboard and the evdev code of each row's first key.
constexpr std::array<std::string_view, 3> kRows = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
// q is 16, a is 30, z is 44; a letter's code is its row start plus its index in the row string.
constexpr std::array<std::uint32_t, 3> kRowStart = {16, 30, 44};

// Real modifier bits of every XKB keymap: Shift is the first, Control the third.
constexpr std::uint32_t kShiftMask = 1u << 0;
// These must match the real modifiers that the keymap's modifier_map assigns to Shift_L and
// Control_L.
constexpr std::uint32_t kControlMask = 1u << 2;

// Names each letter key <I{keycode}> after its XKB keycode and gives it the ALPHABETIC type,
// lowercase at level 1 and uppercase at level 2 (reached by Shift or Lock). For example q: 16 + 0
// + 8 = 24 gives "<I24> = 24;" and "[ q, Q ]".
std::string build_keymap() {
  std::string keycodes, symbols;
  for (std::size_t row = 0; row < kRows.size(); ++row) {
    for (std::size_t i = 0; i < kRows[row].size(); ++i) {
      std::string code = std::to_string(kRowStart[row] + i + 8);
      keycodes += "    <I" + code + "> = " + code + ";\n";
      char lower = kRows[row][i];
      // The rows hold only ASCII lowercase letters, so shifting by 'A' - 'a' gives the capital.
      char upper = static_cast<char>(lower - 'a' + 'A');
      symbols += "    key <I" + code + "> { type = \"ALPHABETIC\", [ " + lower + ", " + upper + " ] };\n";
    }
  }
  // The fixed keycodes are the evdev constants above plus 8 (BKSP 14+8=22, LCTL 29+8=37, LFSH
  // 42+8=50). The compatibility interprets make Shift_L and Control_L set their modifiers, and
  // modifier_map ties those keys to the real Shift and Control bits.
  return "xkb_keymap {\n"
         "  xkb_keycodes \"heron\" {\n"
         "    minimum = 8;\n"
         "    maximum = 255;\n"
         "    <BKSP> = 22;\n"
         "    <TAB> = 23;\n"
         "    <RTRN> = 36;\n"
         "    <LCTL> = 37;\n"
         "    <LFSH> = 50;\n"
         "    <INS> = 118;\n" +
         keycodes +
         "  };\n"
         "  xkb_types \"heron\" {\n"
         "    type \"ONE_LEVEL\" { modifiers = none; level_name[Level1] = \"Any\"; };\n"
         "    type \"TWO_LEVEL\" { modifiers = Shift; map[Shift] = Level2;\n"
         "      level_name[Level1] = \"Base\"; level_name[Level2] = \"Shift\"; };\n"
         "    type \"ALPHABETIC\" { modifiers = Shift + Lock; map[Shift] = Level2; map[Lock] = Level2;\n"
         "      level_name[Level1] = \"Base\"; level_name[Level2] = \"Caps\"; };\n"
         "  };\n"
         "  xkb_compatibility \"heron\" {\n"
         "    interpret Shift_L { action = SetMods(modifiers = Shift); };\n"
         "    interpret Control_L { action = SetMods(modifiers = Control); };\n"
         "  };\n"
         "  xkb_symbols \"heron\" {\n"
         "    key <BKSP> { [ BackSpace ] };\n"
         "    key <TAB> { type = \"TWO_LEVEL\", [ Tab, ISO_Left_Tab ] };\n"
         "    key <RTRN> { [ Return ] };\n"
         "    key <LCTL> { [ Control_L ] };\n"
         "    key <LFSH> { [ Shift_L ] };\n"
         "    key <INS> { [ Insert ] };\n" +
         symbols +
         "    modifier_map Shift { <LFSH> };\n"
         "    modifier_map Control { <LCTL> };\n"
         "  };\n"
         "};\n";
}

}  // namespace

// Built once on the first call; the static string lives for the rest of the process, so the
// returned view stays valid.
std::string_view keymap_text() {
  static const std::string text = build_keymap();
  return text;
}

std::optional<std::uint32_t> evdev_code(const KeyRef& key) {
  if (const auto* named = std::get_if<NamedKey>(&key)) {
    switch (*named) {
      // Option and Command both become Left Control and Delete becomes BackSpace, so Command+V
      // sends Control+V.
      case NamedKey::Return:
        return kEnter;
      case NamedKey::Tab:
        return kTab;
      case NamedKey::Delete:
        return kBackspace;
      case NamedKey::Shift:
        return kLeftShift;
      case NamedKey::Option:
      case NamedKey::Command:
        return kLeftCtrl;
      case NamedKey::Insert:
        return kInsert;
    }
    // Reached only for a NamedKey value the switch does not list.
    return std::nullopt;
  }
  // Any other KeyRef holds a char32_t; only a to z map, so 'V' or a digit gives nullopt. For
  // example 'v' is missing from the first two rows and sits at index 3 of "zxcvbnm", giving 44 + 3
  // = 47.
  char32_t c = std::get<char32_t>(key);
  if (c < U'a' || c > U'z') return std::nullopt;
  for (std::size_t row = 0; row < kRows.size(); ++row) {
    auto at = kRows[row].find(static_cast<char>(c));
    if (at != std::string_view::npos) return kRowStart[row] + static_cast<std::uint32_t>(at);
  }
  return std::nullopt;
}

// Only the left Shift and left Control codes set a bit; letters, Insert and the other named keys
// give 0.
std::uint32_t modifier_mask(std::uint32_t code) {
  if (code == kLeftShift) return kShiftMask;
  if (code == kLeftCtrl) return kControlMask;
  return 0;
}

}  // namespace heron::platform::wayland
