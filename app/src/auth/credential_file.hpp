// auth.json: the token pair and email that keep the receiver signed in across restarts.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace heron {

struct StoredAuth {
  std::string access_token;
  std::string refresh_token;
  std::string email;

  bool operator==(const StoredAuth&) const = default;
};

// $HOME/Library/Application Support/heron-receiver/auth.json; nullopt when HOME is unset.
std::optional<std::filesystem::path> auth_file_path();

// `name` in the credential file's folder, for the other files the receiver keeps there; nullopt
// when HOME is unset.
std::optional<std::filesystem::path> beside_auth_file(std::string_view name);

// The stored record, or nullopt for no home, no file, unreadable or invalid content. Never logs.
std::optional<StoredAuth> load_stored_auth();

// Writes the record through auth.tmp (mode 0600 before any byte, flushed to stable storage) and
// renames it over auth.json. Concurrent saves are serialised. The error is the OS's text, or
// "no home dir".
std::expected<void, std::string> save_stored_auth(const StoredAuth& record);

// Removes auth.json if it exists; a failed removal is logged, never reported.
void clear_stored_auth();

// The compact JSON form as written, and the strict reading of it. Exposed for tests.
std::string encode_stored_auth(const StoredAuth& record);
std::optional<StoredAuth> decode_stored_auth(std::string_view text);

}  // namespace heron
