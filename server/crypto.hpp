// The account service's secrets: tokens from the OS CSPRNG, the form they are stored in, and
// Argon2id password hashes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace heron::server {

// Argon2id at libsodium's "interactive" cost: 2 passes over 64 MiB: 0.15 to 0.19 s of one core per
// sign-in here (bench/server_bench measures it), and 64 MiB for each hash being computed.
inline constexpr unsigned long long kPasswordOps = 2;
inline constexpr std::size_t kPasswordMemory = std::size_t{64} << 20;

// False when libsodium cannot start (no randomness source); nothing else here may be used then.
bool init_crypto();

// 256 random bits, URL-safe base64 without padding (43 characters).
std::string new_token();

// What is stored of a token: its SHA-256 in hex. The token itself is never stored.
std::string token_digest(std::string_view token);

// An Argon2id hash in the encoded form that carries its own salt and cost; nullopt only when the
// hash could not be computed (out of memory).
std::optional<std::string> hash_password(std::string_view password);

// Whether `password` matches `encoded`. Takes as long for an unknown account (`encoded` empty) as
// for a known one, so the answer's timing does not tell which accounts exist.
bool verify_password(const std::string& encoded, std::string_view password);

// Equal strings, compared in a time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace heron::server
