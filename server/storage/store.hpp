// What the server keeps: accounts, their devices, and the tokens each device holds. One interface
// with one implementation per database; the account logic above it is written once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace heron::server {

// A storage failure; its text is what the log and the administrator see.
struct StoreError {
  std::string message;
  std::string text() const { return "storage: " + message; }
};
template <class T>
using Stored = std::expected<T, StoreError>;

// Seconds since the Unix epoch: the unit of every time the store keeps.
using UnixTime = std::int64_t;

struct Account {
  std::int64_t id = 0;
  std::string email;
  std::string password_hash;  // Argon2id, encoded
  UnixTime created_at = 0;
};

enum class DeviceKind : std::uint8_t { Desktop, Phone };
std::string_view device_kind_name(DeviceKind k);

struct Device {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::string email;  // the account's
  DeviceKind kind = DeviceKind::Desktop;
  std::string name;  // the host name it last reported; empty until it connected
  UnixTime created_at = 0;
  UnixTime last_seen = 0;
};

// Who holds a valid access token.
struct TokenOwner {
  std::int64_t account_id = 0;
  std::string email;
  std::int64_t device_id = 0;
  DeviceKind kind = DeviceKind::Desktop;
};

// A token as stored: its digest and when it stops being accepted.
struct TokenRecord {
  std::string digest;
  UnixTime expires_at = 0;
};

// The outcome of presenting a refresh token.
struct Rotation {
  enum class Kind : std::uint8_t {
    Rotated,  // the token was current: it is used up, the new pair replaces it
    Reused,   // the token had been used up before: its device's tokens are all revoked
    Unknown,  // no such token, or it ran out
  };
  Kind kind = Kind::Unknown;
  TokenOwner owner;  // for Rotated and Reused
};

class Store {
 public:
  virtual ~Store() = default;
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The schema version the database is at.
  virtual Stored<int> schema_version() = 0;

  // Accounts. Emails compare without regard to ASCII case. add_account fails on a taken email.
  virtual Stored<std::int64_t> add_account(const std::string& email, const std::string& password_hash,
                                           UnixTime now) = 0;
  virtual Stored<std::optional<Account>> find_account(const std::string& email) = 0;
  // False when there is no such account. A new password also signs every device out.
  virtual Stored<bool> set_password(const std::string& email, const std::string& password_hash) = 0;
  virtual Stored<bool> remove_account(const std::string& email) = 0;
  virtual Stored<std::vector<Account>> list_accounts() = 0;

  // A new device of the account with its first token pair (a sign-in).
  virtual Stored<TokenOwner> add_device(std::int64_t account_id, DeviceKind kind, const TokenRecord& access,
                                        const TokenRecord& refresh, UnixTime now) = 0;
  // Presents a refresh token (by digest); on Rotated the new pair is stored in the same transaction.
  virtual Stored<Rotation> rotate_refresh(const std::string& digest, const TokenRecord& access,
                                          const TokenRecord& refresh, UnixTime now) = 0;
  // The owner of an access token that is known and not expired.
  virtual Stored<std::optional<TokenOwner>> access_owner(const std::string& digest, UnixTime now) = 0;
  // A device came online: its name and last-seen time.
  virtual Stored<void> device_seen(std::int64_t device_id, const std::string& name, UnixTime now) = 0;
  // Every device, or those of one account.
  virtual Stored<std::vector<Device>> list_devices(const std::optional<std::string>& email) = 0;
  // Forgets a device and every token it holds; false when there is no such device.
  virtual Stored<bool> revoke_device(std::int64_t device_id) = 0;
  // Which of `ids` still exist (a device revoked from another process is missing).
  virtual Stored<std::set<std::int64_t>> existing_devices(const std::set<std::int64_t>& ids) = 0;
  // Every access token stops being accepted (the development mode's /dev/expire).
  virtual Stored<void> expire_access_tokens() = 0;
  // Drops tokens that ran out before `now`.
  virtual Stored<void> prune(UnixTime now) = 0;
};

}  // namespace heron::server
