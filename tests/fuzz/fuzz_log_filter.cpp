// libFuzzer target: HERON_LOG's value through the filter parser, then the filter asked about the
// program's targets and about a target taken from the input. Input: the value, then optionally a
// newline and a target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/log.hpp"
#include "lib/text.hpp"

namespace hlog = heron::log;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto nl = input.find('\n');
  std::string_view directives = input.substr(0, nl);
  std::string_view extra = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  // The environment hands over a C string: it ends at the first NUL.
  const std::string value(directives.substr(0, directives.find('\0')));
  const hlog::Filter from_env = hlog::Filter::from_env_value(value.c_str());
  const auto parsed = hlog::Filter::parse(directives);

  const std::string_view targets[] = {hlog::kStartup, hlog::kAuth, hlog::kRelay, hlog::kInjector, hlog::kTray,
                                      "other::module", "", extra};
  for (auto target : targets) {
    for (int l = 0; l <= static_cast<int>(hlog::Level::Off); ++l) {
      auto level = static_cast<hlog::Level>(l);
      bool env_says = from_env.enabled(level, target);
      if (level == hlog::Level::Off && env_says) std::abort();
      if (parsed) {
        bool parsed_says = parsed->enabled(level, target);
        if (level == hlog::Level::Off && parsed_says) std::abort();
        // A usable value is the filter; nothing else changes it.
        bool usable = value.size() == directives.size() && heron::text::is_valid_utf8(value);
        if (usable && env_says != parsed_says) std::abort();
      }
    }
  }
  return 0;
}
