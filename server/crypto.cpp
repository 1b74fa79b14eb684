/*
 * Makes and checks the account service's secrets with libsodium: random tokens in URL-safe base64,
 * their SHA-256 in hex, Argon2id password hashes, and comparisons that take the same time wherever
 * the bytes differ. init_crypto must have succeeded before anything else here is called.
 */
#include "crypto.hpp"

#include <sodium.h>

#include <array>

namespace heron::server {

bool init_crypto() { return sodium_init() >= 0; }

std::string new_token() {
  std::array<unsigned char, 32> bytes;
  randombytes_buf(bytes.data(), bytes.size());
  // The encoded length counts the terminating NUL: 32 bytes give 44, that is 43 characters plus
  // the NUL that the resize below cuts off.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.find('\0'));
  return out;
}

std::string token_digest(std::string_view token) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(token.data()), token.size());
  // 32 digest bytes become 64 hex digits; the extra byte holds the NUL sodium_bin2hex writes,
  // popped afterwards.
  std::string hex(digest.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  hex.pop_back();
  return hex;
}

std::optional<std::string> hash_password(std::string_view password) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), kPasswordOps, kPasswordMemory,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return std::nullopt;
  }
  return std::string(out);
}

bool verify_password(const std::string& encoded, std::string_view password) {
  // A hash of a password nobody has, computed once at the same cost, stands in for a missing
  // account so that both answers take the same time.
  static const std::string kStandIn = hash_password(new_token()).value_or("");
  const std::string& against = encoded.empty() ? kStandIn : encoded;
  bool ok = crypto_pwhash_str_verify(against.c_str(), password.data(), password.size()) == 0;
  return ok && !encoded.empty();
}

bool same_secret(std::string_view a, std::string_view b) {
  // Strings of different lengths are unequal at once; two empty strings are equal without calling
  // sodium_memcmp.
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace heron::server
