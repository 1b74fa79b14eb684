// The SQLite store on real files: schema migrations, what survives reopening, and refresh-token
// rotation with reuse detection.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>

#include "accounts.hpp"
#include "crypto.hpp"
#include "storage/sqlite_store.hpp"

namespace {

using namespace heron::server;
namespace fs = std::filesystem;

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("heron-store-" + std::to_string(std::random_device{}()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
  fs::path db() const { return path / "heron.db"; }
};

std::unique_ptr<Store> open(const fs::path& p, int version = kSchemaVersion) {
  auto s = open_sqlite_store(p, version);
  EXPECT_TRUE(s) << (s ? "" : s.error().text());
  return s ? std::move(*s) : nullptr;
}

// Runs SQL on the file directly, as an older program or a hand would.
void raw_sql(const fs::path& p, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

TEST(ServerStore, MigratesAnEmptyDatabaseAndAnOlderSchemaKeepingItsRows) {
  TempDir dir;
  {
    auto fresh = open(dir.path / "fresh.db");
    EXPECT_EQ(fresh->schema_version().value(), kSchemaVersion);
  }
  // A database written by the first schema, with an account, a device and its tokens.
  {
    auto old = open(dir.db(), 1);
    EXPECT_EQ(old->schema_version().value(), 1);
  }
  raw_sql(dir.db(),
          "INSERT INTO accounts VALUES (1, 'ann@heron.example', 'hash', 100);"
          "INSERT INTO devices VALUES (7, 1, 'desktop', 100);"
          "INSERT INTO refresh_tokens VALUES ('r-digest', 7, 9999999999, NULL);"
          "INSERT INTO access_tokens VALUES ('a-digest', 7, 9999999999);");
  auto store = open(dir.db());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->schema_version().value(), kSchemaVersion);
  auto owner = store->access_owner("a-digest", 200).value();
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->email, "ann@heron.example");
  EXPECT_EQ(owner->device_id, 7);
  auto devices = store->list_devices(std::nullopt).value();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "") << "the new column has its default";
}

TEST(ServerStore, RefusesADatabaseFromANewerProgram) {
  TempDir dir;
  { open(dir.db()); }
  raw_sql(dir.db(), "PRAGMA user_version = 99");
  auto s = open_sqlite_store(dir.db());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("newer than this program"), std::string::npos) << s.error().text();
}

TEST(ServerStore, AReopenedDatabaseKeepsAccountsDevicesAndRefreshTokens) {
  ASSERT_TRUE(init_crypto());
  TempDir dir;
  TokenPair tokens;
  {
    auto store = open(dir.db());
    auto id = store->add_account("ann@heron.example", "hash", unix_now()).value();
    EXPECT_FALSE(store->add_account("ANN@heron.example", "hash", unix_now())) << "emails compare without case";
    Accounts accounts(*store, {});
    tokens = accounts.sign_in(id, DeviceKind::Desktop).value();
  }
  auto store = open(dir.db());
  Accounts accounts(*store, {});
  EXPECT_TRUE(store->find_account("ann@heron.example").value());
  EXPECT_TRUE(accounts.authenticate(tokens.access).value());
  auto r = accounts.refresh(tokens.refresh).value();
  EXPECT_EQ(r.kind, Rotation::Kind::Rotated);
  EXPECT_EQ(r.owner.email, "ann@heron.example");
}

TEST(ServerStore, ARotatedRefreshTokenPresentedAgainRevokesItsFamily) {
  ASSERT_TRUE(init_crypto());
  TempDir dir;
  auto store = open(dir.db());
  auto id = store->add_account("ann@heron.example", "hash", unix_now()).value();
  Accounts accounts(*store, {});
  auto first = accounts.sign_in(id, DeviceKind::Desktop).value();
  auto other_device = accounts.sign_in(id, DeviceKind::Phone).value();

  auto second = accounts.refresh(first.refresh).value();
  ASSERT_EQ(second.kind, Rotation::Kind::Rotated);
  EXPECT_NE(second.tokens.refresh, first.refresh);
  // The first token again: a copy is in someone else's hands. Both the thief's and the owner's
  // current tokens stop working; the account's other device is untouched.
  EXPECT_EQ(accounts.refresh(first.refresh).value().kind, Rotation::Kind::Reused);
  EXPECT_FALSE(accounts.authenticate(second.tokens.access).value());
  EXPECT_EQ(accounts.refresh(second.tokens.refresh).value().kind, Rotation::Kind::Unknown);
  EXPECT_TRUE(accounts.authenticate(other_device.access).value());
  EXPECT_EQ(accounts.refresh("rt-made-up").value().kind, Rotation::Kind::Unknown);
}

TEST(ServerStore, ExpiredTokensAreRefusedAndPruned) {
  ASSERT_TRUE(init_crypto());
  TempDir dir;
  auto store = open(dir.db());
  auto id = store->add_account("ann@heron.example", "hash", unix_now()).value();
  Accounts accounts(*store, {std::chrono::seconds(1), std::chrono::seconds(1)});
  auto t = accounts.sign_in(id, DeviceKind::Desktop).value();
  ASSERT_TRUE(store->prune(unix_now() + 2));
  EXPECT_FALSE(accounts.authenticate(t.access).value());
  EXPECT_EQ(accounts.refresh(t.refresh).value().kind, Rotation::Kind::Unknown);
  EXPECT_TRUE(store->list_devices(std::nullopt).value().empty()) << "a device with no usable token is gone";
}

TEST(ServerCrypto, TokensAreLongRandomAndStoredOnlyAsDigests) {
  ASSERT_TRUE(init_crypto());
  auto a = new_token(), b = new_token();
  EXPECT_EQ(a.size(), 43u) << "256 bits in URL-safe base64";
  EXPECT_NE(a, b);
  EXPECT_EQ(token_digest(a).size(), 64u);
  EXPECT_EQ(token_digest(a).find(a), std::string::npos);
  auto hash = hash_password("correct horse").value();
  EXPECT_TRUE(hash.starts_with("$argon2id$")) << hash;
  EXPECT_TRUE(verify_password(hash, "correct horse"));
  EXPECT_FALSE(verify_password(hash, "correct horsE"));
  EXPECT_FALSE(verify_password("", "")) << "an unknown account never matches";
}

}  // namespace
