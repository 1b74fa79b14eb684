#include "injector/key_synth.hpp"

#include "lib/text.hpp"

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
  return text::utf8_of(std::get<char32_t>(key));
}

}  // namespace heron
