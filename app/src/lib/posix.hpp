// The few loops every caller of the POSIX file calls needs, written once: a call retried while a
// signal interrupts it, a whole buffer written, a descriptor read to its end, and errno's text.
// Header-only: the window program uses it without the core library.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace heron::posix {

// Calls `f` (a system call returning -1 on failure) again for as long as a signal interrupts it.
template <class F>
auto retry_eintr(F&& f) {
  decltype(f()) rc;
  do rc = f();
  while (rc == -1 && errno == EINTR);
  return rc;
}

// The system's text for an errno value ("No such file or directory").
inline std::string errno_text(int err) { return std::system_category().message(err); }

// Writes all of `bytes` to `fd`, however many calls it takes; the error is errno's text. On a
// descriptor in non-blocking mode a full buffer (EAGAIN) is an error too.
inline std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = retry_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return std::unexpected(errno_text(errno));
    // write(2) of a non-empty buffer does not return 0; were it to, the loop would never end.
    if (n == 0) return std::unexpected(errno_text(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads `fd` until its end; the error is errno's text.
inline std::expected<std::string, std::string> read_all(int fd) {
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = retry_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n < 0) return std::unexpected(errno_text(errno));
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace heron::posix
