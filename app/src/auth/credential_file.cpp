#include "auth/credential_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "lib/atomic_file.hpp"
#include "lib/log.hpp"
#include "lib/posix.hpp"
#include "lib/strict_json.hpp"
#include "lib/text.hpp"

namespace heron {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFolder = "Library/Application Support/heron-receiver";
constexpr const char* kFileName = "auth.json";

// A sign-in and a token refresh may save at once; both use auth.tmp.
std::mutex g_save_mutex;

}  // namespace

std::optional<fs::path> auth_file_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return fs::path(home) / kFolder / kFileName;
}

std::optional<fs::path> beside_auth_file(std::string_view name) {
  auto path = auth_file_path();
  if (!path) return std::nullopt;
  return path->parent_path() / name;
}

std::string encode_stored_auth(const StoredAuth& r) {
  boost::json::object o;
  o["access_token"] = r.access_token;
  o["refresh_token"] = r.refresh_token;
  o["email"] = r.email;
  return json::write_compact(o);
}

std::optional<StoredAuth> decode_stored_auth(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& o = parsed->get_object();
  auto field = [&](std::string_view key) -> const boost::json::string* {
    auto it = o.find(key);
    return it != o.end() && it->value().is_string() ? &it->value().get_string() : nullptr;
  };
  auto* access = field("access_token");
  auto* refresh = field("refresh_token");
  auto* email = field("email");
  if (access == nullptr || refresh == nullptr || email == nullptr) return std::nullopt;
  return StoredAuth{std::string(*access), std::string(*refresh), std::string(*email)};
}

std::optional<StoredAuth> load_stored_auth() {
  auto path = auth_file_path();
  if (!path) return std::nullopt;
  auto bytes = read_whole_file(*path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return decode_stored_auth(*bytes);
}

std::expected<void, std::string> save_stored_auth(const StoredAuth& record) {
  auto path = auth_file_path();
  if (!path) return std::unexpected(std::string("no home dir"));
  const std::string bytes = encode_stored_auth(record);

  std::lock_guard lock(g_save_mutex);
  const fs::path folder = path->parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());

  fs::path tmp = *path;
  tmp.replace_extension("tmp");
  return write_file_atomically(*path, tmp, bytes);
}

void clear_stored_auth() {
  auto path = auth_file_path();
  if (!path) return;
  fs::path tmp = *path;
  tmp.replace_extension("tmp");
  // A save cut short (a crash, a full disk) leaves its tokens in the temporary file: they go too.
  for (const fs::path& p : {*path, tmp}) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (::unlink(p.c_str()) != 0) {
      log::warn(log::kAuth, "clear_keyring.remove_failed", {{"target", "auth"}, {"error", posix::errno_text(errno)}});
    }
  }
}

}  // namespace heron
