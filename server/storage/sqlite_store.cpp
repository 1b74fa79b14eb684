/*
 * Implements the Store on one SQLite connection, opened in WAL mode with foreign keys on and
 * migrated by running kMigrations steps, each in its own transaction. The Stmt wrapper keeps the
 * first error from prepare, bind or step, so a chain of bind and row calls stops quietly and ok()
 * reports it once. Multi-statement changes go through transaction(), which takes the write lock at
 * BEGIN IMMEDIATE and rolls back on failure. Devices cascade to their tokens through the foreign
 * keys, so deleting a device removes every token it holds.
 */
#include "storage/sqlite_store.hpp"

#include <sqlite3.h>

#include <array>
#include <string_view>
#include <utility>

namespace heron::server {
namespace {

// How long a statement waits for another connection's lock before failing as busy.
constexpr int kBusyTimeoutMs = 5000;

// Each step brings the schema from version N to N + 1, in one transaction with the version bump.
constexpr std::array<std::string_view, kSchemaVersion> kMigrations{
    // 1: accounts, their devices, and the digests of the tokens each device holds.
    R"sql(
CREATE TABLE accounts(
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE devices(
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('desktop', 'phone')),
  created_at INTEGER NOT NULL);
CREATE TABLE refresh_tokens(
  digest TEXT PRIMARY KEY,
  device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL,
  used_at INTEGER);
CREATE TABLE access_tokens(
  digest TEXT PRIMARY KEY,
  device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL);
)sql",
    // 2: a device's name and when it was last seen; token look-ups by device for revocation.
    R"sql(
ALTER TABLE devices ADD COLUMN name TEXT NOT NULL DEFAULT '';
ALTER TABLE devices ADD COLUMN last_seen INTEGER NOT NULL DEFAULT 0;
CREATE INDEX refresh_tokens_by_device ON refresh_tokens(device_id);
CREATE INDEX access_tokens_by_device ON access_tokens(device_id);
)sql",
};

// One prepared statement; binds by position from 1, steps, reads columns, finalises on scope exit.
class Stmt {
 public:
  // A prepare failure stays in rc_, so later binds and row() do nothing and ok() reports it. stmt_
  // is then null, which sqlite3_finalize accepts.
  Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Binds the arguments to parameters 1, 2, 3 in order; a comma fold evaluates left to right.
  template <class... Args>
  Stmt& bind(const Args&... args) {
    int i = 0;
    (bind_one(++i, args), ...);
    return *this;
  }
  // True while a row is there; errors end the rows and show in ok().
  bool row() {
    // Once rc_ holds an error or SQLITE_DONE, no further step runs, so row() after the last row
    // keeps returning false instead of restarting the statement.
    if (rc_ != SQLITE_OK && rc_ != SQLITE_ROW) return false;
    rc_ = sqlite3_step(stmt_);
    return rc_ == SQLITE_ROW;
  }
  // Runs a statement that returns no rows.
  Stored<void> run() {
    // Steps until done; any rows are discarded.
    while (row()) {
    }
    return ok();
  }
  Stored<void> ok() const {
    // SQLITE_ROW counts as success, so ok() after reading only the first row reports no error.
    if (rc_ == SQLITE_OK || rc_ == SQLITE_DONE || rc_ == SQLITE_ROW) return {};
    // The message is the connection's latest error at the time ok() is called.
    return std::unexpected(StoreError{sqlite3_errmsg(db_)});
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::string text(int col) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    // A NULL column reads as an empty string; the byte count keeps any embedded NUL bytes.
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
  }

 private:
  void bind_one(int i, std::int64_t v) { keep(sqlite3_bind_int64(stmt_, i, v)); }
  // int widens to int64, so every integer takes the same bind.
  void bind_one(int i, int v) { keep(sqlite3_bind_int64(stmt_, i, v)); }
  void bind_one(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive the bind.
    keep(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  }
  void bind_one(int i, const std::string& v) { bind_one(i, std::string_view(v)); }
  void bind_one(int i, const char* v) { bind_one(i, std::string_view(v)); }
  // Keeps only the first failure; later results do not overwrite it.
  void keep(int rc) {
    if (rc_ == SQLITE_OK) rc_ = rc;
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

// Anything but "phone" reads as desktop; the schema's CHECK admits only these two names.
DeviceKind kind_from(std::string_view name) { return name == "phone" ? DeviceKind::Phone : DeviceKind::Desktop; }

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(sqlite3* db) : db_(db) {}
  ~SqliteStore() override { sqlite3_close_v2(db_); }

  // sqlite3_exec runs several ';'-separated statements, as the migrations need. The std::string
  // copy supplies the NUL terminator, and SQLite's allocated message is copied before it is freed.
  Stored<void> exec(std::string_view sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &err) == SQLITE_OK) return {};
    StoreError e{err ? err : sqlite3_errmsg(db_)};
    sqlite3_free(err);
    return std::unexpected(e);
  }

  // Runs `body` in a write transaction taken at once (BEGIN IMMEDIATE), so that two writers never
  // both read a token as current; rolled back when `body` fails.
  template <class F>
  auto transaction(F body) -> decltype(body()) {
    // If BEGIN fails, for example when busy past the timeout, body does not run.
    if (auto b = exec("BEGIN IMMEDIATE"); !b) return std::unexpected(b.error());
    auto result = body();
    if (!result) {
      (void)exec("ROLLBACK");
      return result;
    }
    // A failed COMMIT can leave the transaction open, so it is rolled back explicitly.
    if (auto c = exec("COMMIT"); !c) {
      (void)exec("ROLLBACK");
      return std::unexpected(c.error());
    }
    return result;
  }

  // Runs the steps from the stored version up to target, one transaction each, so a failure leaves
  // the database at the last completed version. A target at or below the current version runs
  // nothing. A stored version above kSchemaVersion is refused even then.
  Stored<void> migrate(int target) {
    auto version = schema_version();
    if (!version) return std::unexpected(version.error());
    if (*version > kSchemaVersion) {
      return std::unexpected(StoreError{"the database is at schema version " + std::to_string(*version) +
                                        ", newer than this program's " + std::to_string(kSchemaVersion)});
    }
    for (int v = *version; v < target; ++v) {
      auto step = transaction([&]() -> Stored<void> {
        // The step and the user_version bump commit together, so the stored version counts only
        // steps that applied.
        if (auto r = exec(kMigrations[static_cast<std::size_t>(v)]); !r) return r;
        return exec("PRAGMA user_version = " + std::to_string(v + 1));
      });
      if (!step) {
        return std::unexpected(StoreError{"migration to schema version " + std::to_string(v + 1) + " failed: " +
                                          step.error().message});
      }
    }
    return {};
  }

  Stored<int> schema_version() override {
    Stmt s(db_, "PRAGMA user_version");
    // A fresh database has user_version 0, so every migration runs, starting from entry 0.
    int v = s.row() ? static_cast<int>(s.integer(0)) : 0;
    if (auto ok = s.ok(); !ok) return std::unexpected(ok.error());
    return v;
  }

  Stored<std::int64_t> add_account(const std::string& email, const std::string& password_hash,
                                   UnixTime now) override {
    Stmt s(db_, "INSERT INTO accounts(email, password_hash, created_at) VALUES (?, ?, ?)");
    if (auto r = s.bind(email, password_hash, now).run(); !r) {
      // Extended result codes, switched on in open_sqlite_store, tell a duplicate email apart from
      // other failures. Because the column is NOCASE, emails that differ only in ASCII case count
      // as duplicates.
      if (sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_UNIQUE) {
        return std::unexpected(StoreError{"an account with this email exists already"});
      }
      return std::unexpected(r.error());
    }
    // id is INTEGER PRIMARY KEY, so the new rowid is the account's id.
    return sqlite3_last_insert_rowid(db_);
  }

  Stored<std::optional<Account>> find_account(const std::string& email) override {
    // The comparison uses the column's NOCASE collation, so the lookup ignores ASCII case.
    Stmt s(db_, "SELECT id, email, password_hash, created_at FROM accounts WHERE email = ?");
    s.bind(email);
    std::optional<Account> a;
    if (s.row()) a = Account{s.integer(0), s.text(1), s.text(2), s.integer(3)};
    if (auto ok = s.ok(); !ok) return std::unexpected(ok.error());
    return a;
  }

  // A new password also deletes all the account's devices, and the cascade takes their tokens,
  // signing every device out. It returns false, changing nothing, when no account has the email.
  Stored<bool> set_password(const std::string& email, const std::string& password_hash) override {
    return transaction([&]() -> Stored<bool> {
      Stmt s(db_, "UPDATE accounts SET password_hash = ? WHERE email = ?");
      if (auto r = s.bind(password_hash, email).run(); !r) return std::unexpected(r.error());
      // sqlite3_changes counts the rows of the UPDATE just run.
      if (sqlite3_changes(db_) == 0) return false;
      Stmt d(db_, "DELETE FROM devices WHERE account_id = (SELECT id FROM accounts WHERE email = ?)");
      if (auto r = d.bind(email).run(); !r) return std::unexpected(r.error());
      return true;
    });
  }

  Stored<bool> remove_account(const std::string& email) override {
    Stmt s(db_, "DELETE FROM accounts WHERE email = ?");
    if (auto r = s.bind(email).run(); !r) return std::unexpected(r.error());
    return sqlite3_changes(db_) > 0;
  }

  Stored<std::vector<Account>> list_accounts() override {
    Stmt s(db_, "SELECT id, email, password_hash, created_at FROM accounts ORDER BY email");
    std::vector<Account> out;
    while (s.row()) out.push_back({s.integer(0), s.text(1), s.text(2), s.integer(3)});
    if (auto ok = s.ok(); !ok) return std::unexpected(ok.error());
    return out;
  }

  // Not part of the Store interface; its callers run it inside their own transaction.
  Stored<void> add_tokens(std::int64_t device_id, const TokenRecord& access, const TokenRecord& refresh) {
    Stmt a(db_, "INSERT INTO access_tokens(digest, device_id, expires_at) VALUES (?, ?, ?)");
    if (auto r = a.bind(access.digest, device_id, access.expires_at).run(); !r) return r;
    Stmt f(db_, "INSERT INTO refresh_tokens(digest, device_id, expires_at) VALUES (?, ?, ?)");
    return f.bind(refresh.digest, device_id, refresh.expires_at).run();
  }

  // A device that does not exist gives a default TokenOwner, not an error.
  Stored<TokenOwner> owner_of_device(std::int64_t device_id) {
    Stmt s(db_,
           "SELECT a.id, a.email, d.kind FROM devices d JOIN accounts a ON a.id = d.account_id WHERE d.id = ?");
    s.bind(device_id);
    TokenOwner o;
    if (s.row()) o = {s.integer(0), s.text(1), device_id, kind_from(s.text(2))};
    if (auto ok = s.ok(); !ok) return std::unexpected(ok.error());
    return o;
  }

  Stored<TokenOwner> add_device(std::int64_t account_id, DeviceKind kind, const TokenRecord& access,
                                const TokenRecord& refresh, UnixTime now) override {
    // The device, both tokens and the owner read share one transaction, so a failure leaves no
    // device without tokens.
    return transaction([&]() -> Stored<TokenOwner> {
      Stmt s(db_, "INSERT INTO devices(account_id, kind, created_at, last_seen) VALUES (?, ?, ?, ?)");
      // last_seen starts at the creation time.
      if (auto r = s.bind(account_id, device_kind_name(kind), now, now).run(); !r) return std::unexpected(r.error());
      auto device_id = sqlite3_last_insert_rowid(db_);
      if (auto r = add_tokens(device_id, access, refresh); !r) return std::unexpected(r.error());
      return owner_of_device(device_id);
    });
  }

  // An unknown digest, or an expired unused token, gives a default Rotation with nothing changed.
  // An already used token deletes the device, and with it all its tokens, and reports Reused.
  // Otherwise the old token is marked used, a new pair is stored and Rotated is returned. Reuse is
  // checked before expiry, so a used token shown after it expired still revokes the device until
  // prune removes the row.
  Stored<Rotation> rotate_refresh(const std::string& digest, const TokenRecord& access, const TokenRecord& refresh,
                                  UnixTime now) override {
    return transaction([&]() -> Stored<Rotation> {
      Stmt s(db_, "SELECT device_id, expires_at, used_at FROM refresh_tokens WHERE digest = ?");
      s.bind(digest);
      if (!s.row()) {
        if (auto ok = s.ok(); !ok) return std::unexpected(ok.error());
        return Rotation{};
      }
      const auto device_id = s.integer(0);
      // expires_at equal to now counts as expired, as in prune's <=.
      const bool expired = s.integer(1) <= now;
      const bool used = !s.is_null(2);
      auto owner = owner_of_device(device_id);
      if (!owner) return std::unexpected(owner.error());
      if (used) {
        // A used-up token presented again: it was copied, and either copy may be the thief's.
        // The whole family (the device's tokens) goes, and the device signs in anew.
        Stmt d(db_, "DELETE FROM devices WHERE id = ?");
        if (auto r = d.bind(device_id).run(); !r) return std::unexpected(r.error());
        return Rotation{Rotation::Kind::Reused, *owner};
      }
      if (expired) return Rotation{};
      // The old token is kept and only marked used, so a later presentation is recognised as
      // reuse.
      Stmt u(db_, "UPDATE refresh_tokens SET used_at = ? WHERE digest = ?");
      if (auto r = u.bind(now, digest).run(); !r) return std::unexpected(r.error());
      if (auto r = add_tokens(device_id, access, refresh); !r) return std::unexpected(r.error());
      Stmt seen(db_, "UPDATE devices SET last_seen = ? WHERE id = ?");
      if (auto r = seen.bind(now, device_id).run(); !r) return std::unexpected(r.error());
      return Rotation{Rotation::Kind::Rotated, *owner};
    });
  }

  // Only a token whose expires_at is strictly after now, on an existing device, counts; anything
  // else gives nullopt.
  Stored<std::optional<TokenOwner>> access_owner(const std::string& digest, UnixTime now) override {
    Stmt s(db_,
           "SELECT a.id, a.email, d.id, d.kind FROM access_tokens t JOIN devices d ON d.id = t.device_id "
           "JOIN accounts a ON a.id = d.account_id WHERE t.digest = ? AND t.expires_at > ?");
    s.bind(digest, now);
    std::optional<TokenOwner> o;
    if (s.row()) o = TokenOwner{s.integer(0), s.text(1), s.integer(2), kind_from(s.text(3))};
    if (auto ok = s.ok(); !ok) return std::unexpected(ok.error());
    return o;
  }

  Stored<void> device_seen(std::int64_t device_id, const std::string& name, UnixTime now) override {
    Stmt s(db_, "UPDATE devices SET name = ?, last_seen = ? WHERE id = ?");
    return s.bind(name, now, device_id).run();
  }

  Stored<std::vector<Device>> list_devices(const std::optional<std::string>& email) override {
    std::string sql =
        "SELECT d.id, d.account_id, a.email, d.kind, d.name, d.created_at, d.last_seen FROM devices d "
        "JOIN accounts a ON a.id = d.account_id";
    // With an email, only that account's devices are listed; ordering by email, then device id,
    // gives a stable listing.
    if (email) sql += " WHERE a.email = ?";
    sql += " ORDER BY a.email, d.id";
    Stmt s(db_, sql);
    if (email) s.bind(*email);
    std::vector<Device> out;
    while (s.row()) {
      out.push_back({s.integer(0), s.integer(1), s.text(2), kind_from(s.text(3)), s.text(4), s.integer(5),
                     s.integer(6)});
    }
    if (auto ok = s.ok(); !ok) return std::unexpected(ok.error());
    return out;
  }

  Stored<bool> revoke_device(std::int64_t device_id) override {
    Stmt s(db_, "DELETE FROM devices WHERE id = ?");
    if (auto r = s.bind(device_id).run(); !r) return std::unexpected(r.error());
    return sqlite3_changes(db_) > 0;
  }

  // Reads every device id and keeps those that were asked about; requested ids with no device are
  // left out.
  Stored<std::set<std::int64_t>> existing_devices(const std::set<std::int64_t>& ids) override {
    std::set<std::int64_t> out;
    Stmt s(db_, "SELECT id FROM devices");
    while (s.row()) {
      if (ids.contains(s.integer(0))) out.insert(s.integer(0));
    }
    if (auto ok = s.ok(); !ok) return std::unexpected(ok.error());
    return out;
  }

  // Deletes every access token whatever its expiry, so each device must use its refresh token
  // next.
  Stored<void> expire_access_tokens() override { return exec("DELETE FROM access_tokens"); }

  Stored<void> prune(UnixTime now) override {
    return transaction([&]() -> Stored<void> {
      // Expired access tokens go unconditionally, used or not.
      Stmt a(db_, "DELETE FROM access_tokens WHERE expires_at <= ?");
      if (auto r = a.bind(now).run(); !r) return r;
      // A used-up refresh token is kept until it would have run out, so that its reuse is still
      // recognised as reuse until then.
      Stmt f(db_, "DELETE FROM refresh_tokens WHERE expires_at <= ?");
      if (auto r = f.bind(now).run(); !r) return r;
      // A device without a token it could still use is signed out for good.
      return exec(
          "DELETE FROM devices WHERE id NOT IN (SELECT device_id FROM refresh_tokens WHERE used_at IS NULL) "
          "AND id NOT IN (SELECT device_id FROM access_tokens)");
    });
  }

 private:
  sqlite3* db_;
};

}  // namespace

std::string_view device_kind_name(DeviceKind k) { return k == DeviceKind::Phone ? "phone" : "desktop"; }

// NOMUTEX opens the connection without its own mutex, so it must be used by one thread at a time.
Stored<std::unique_ptr<Store>> open_sqlite_store(const std::filesystem::path& path, int migrate_to) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still hand back a handle that carries the message. It is closed either
    // way, and close_v2 accepts null.
    StoreError e{path.string() + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc))};
    sqlite3_close_v2(db);
    return std::unexpected(e);
  }
  // The store owns db from here, so the early returns below close it through the destructor.
  auto store = std::make_unique<SqliteStore>(db);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // Needed for add_account's SQLITE_CONSTRAINT_UNIQUE check.
  sqlite3_extended_result_codes(db, 1);
  // WAL: readers never wait for the writer; NORMAL: a commit is durable once the WAL is
  // checkpointed, and a power cut loses at most the last commits, never the database.
  for (auto pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON"}) {
    if (auto r = store->exec(pragma); !r) return std::unexpected(StoreError{path.string() + ": " + r.error().message});
  }
  // Failures name the database file before the migration's message.
  if (auto r = store->migrate(migrate_to); !r) return std::unexpected(StoreError{path.string() + ": " + r.error().message});
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace heron::server
