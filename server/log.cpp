/*
 * Builds each log line as one string (level, event, then the detail if there is one) and writes it
 * to standard error with a single fwrite.
 */
#include "log.hpp"

#include <cstdio>
#include <string>

namespace heron::server {
namespace {

void line(std::string_view level, std::string_view event, std::string_view detail) {
  std::string out;
  // The 3 extra bytes cover the two spaces and the newline, so the appends never reallocate.
  out.reserve(level.size() + event.size() + detail.size() + 3);
  out.append(level).append(" ").append(event);
  if (!detail.empty()) out.append(" ").append(detail);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace

void log_info(std::string_view event, std::string_view detail) { line("INFO", event, detail); }
void log_warn(std::string_view event, std::string_view detail) { line("WARN", event, detail); }

}  // namespace heron::server
