// Small files of secrets. Saving: so that nobody else can read it and a crash never tears it, the
// bytes go to a temporary file created owner-only, are flushed to the disk, and the temporary file
// is renamed over the old one (then the folder is flushed too, best effort). Reading: the whole file
// with plain system calls (no stream library, which a receiver otherwise never loads).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace heron {

// Writes `bytes` to `path` through `tmp` (same folder). On failure the old file is left as it was
// and the error is the system's text.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       const std::filesystem::path& tmp, std::string_view bytes);

// The whole content of `path`; the error is the system's text.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace heron
