// The core's UTF-8 text (std::string, std::string_view) as Qt's strings.
#pragma once

#include <QString>
#include <string_view>

namespace heron::shell {

inline QString qstring_of(std::string_view utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

}  // namespace heron::shell
