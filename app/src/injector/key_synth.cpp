#include "injector/key_synth.hpp"

namespace heron {

std::string key_name(const KeyRef& key) {
  if (const auto* named = std::get_if<NamedKey>(&key)) {
    switch (*named) {
      case NamedKey::Return:
        return "Return";
      case NamedKey::Tab:
        return "Tab";
      case NamedKey::Delete:
        return "Delete";
      case NamedKey::Shift:
        return "Shift";
      case NamedKey::Option:
        return "Option";
      case NamedKey::Command:
        return "Command";
      case NamedKey::Insert:
        return "Insert";
    }
    return "?";
  }
  // UTF-8 of the character.
  char32_t c = std::get<char32_t>(key);
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

}  // namespace heron
