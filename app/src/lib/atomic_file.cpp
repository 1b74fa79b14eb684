#include "lib/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/posix.hpp"
#include "lib/unique_fd.hpp"

namespace heron {

namespace {

namespace fs = std::filesystem;

using posix::errno_text;
using posix::retry_eintr;

int full_flush(int fd) {
#ifdef __APPLE__
  return retry_eintr([&] { return ::fcntl(fd, F_FULLFSYNC); });
#else
  return retry_eintr([&] { return ::fsync(fd); });
#endif
}

// Makes the rename itself durable. Best effort: some file systems refuse to sync a folder.
void flush_folder(const fs::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) full_flush(dir.get());
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const fs::path& path, const fs::path& tmp,
                                                       std::string_view bytes) {
  // Created owner-only, and set to 0600 again in case a stale temporary file had a wider mode:
  // nobody else can open the file while the secrets are in it.
  UniqueFd fd(retry_eintr([&] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); }));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  if (retry_eintr([&] { return ::fchmod(fd.get(), 0600); }) != 0) return std::unexpected(errno_text(errno));
  if (auto w = posix::write_all(fd.get(), bytes); !w) return w;
  if (full_flush(fd.get()) != 0) return std::unexpected(errno_text(errno));
  if (::close(fd.release()) != 0) return std::unexpected(errno_text(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(errno_text(errno));
  flush_folder(path.parent_path());
  return {};
}

std::expected<std::string, std::string> read_whole_file(const fs::path& path) {
  UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  return posix::read_all(fd.get());
}

}  // namespace heron
