// The store on real SQLite files and a real PostgreSQL server: schema migrations, what survives
// reopening, and refresh-token rotation with reuse detection, also when one token is presented
// twice at the same moment.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <filesystem>
#include <latch>
#include <random>
#include <thread>

#include "accounts.hpp"
#include "crypto.hpp"
#include "storage/postgres_store.hpp"
#include "storage/sqlite_store.hpp"
#include "support/backing_services.hpp"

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

// The same on a PostgreSQL database.
void raw_pg(const std::string& url, const char* sql) {
  PGconn* c = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  PGresult* r = PQexec(c, sql);
  EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK) << PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
}

// One database of each kind; open() may be called again for a second handle on the same data (a
// reopened program, or a second instance).
struct SqliteBackend {
  TempDir dir;
  std::unique_ptr<Store> open(int version = kSchemaVersion) { return ::open(dir.db(), version); }
};

struct PostgresBackend {
  heron::test::Postgres pg;
  std::unique_ptr<Store> open(int version = kSchemaVersion) {
    auto s = open_postgres_store({.url = pg.url(), .pool = 2, .migrate_to = version});
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    return s ? std::move(*s) : nullptr;
  }
};

template <class Backend>
class StoreOn : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(init_crypto()); }
  Backend backend;
};
using Backends = ::testing::Types<SqliteBackend, PostgresBackend>;
struct BackendNames {
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, SqliteBackend> ? "Sqlite" : "Postgres";
  }
};
TYPED_TEST_SUITE(StoreOn, Backends, BackendNames);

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

TYPED_TEST(StoreOn, AReopenedDatabaseKeepsAccountsDevicesAndRefreshTokens) {
  TokenPair tokens;
  {
    auto store = this->backend.open();
    auto id = store->add_account("ann@heron.example", "hash", unix_now()).value();
    EXPECT_FALSE(store->add_account("ANN@heron.example", "hash", unix_now())) << "emails compare without case";
    Accounts accounts(*store, {});
    tokens = accounts.sign_in(id, DeviceKind::Desktop).value();
  }
  auto store = this->backend.open();
  Accounts accounts(*store, {});
  EXPECT_TRUE(store->find_account("ann@heron.example").value());
  EXPECT_TRUE(store->find_account("Ann@Heron.example").value());
  EXPECT_TRUE(accounts.authenticate(tokens.access).value());
  auto r = accounts.refresh(tokens.refresh).value();
  EXPECT_EQ(r.kind, Rotation::Kind::Rotated);
  EXPECT_EQ(r.owner.email, "ann@heron.example");
}

TYPED_TEST(StoreOn, ARotatedRefreshTokenPresentedAgainRevokesItsFamily) {
  auto store = this->backend.open();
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

TYPED_TEST(StoreOn, ExpiredTokensAreRefusedAndPruned) {
  auto store = this->backend.open();
  auto id = store->add_account("ann@heron.example", "hash", unix_now()).value();
  Accounts accounts(*store, {std::chrono::seconds(1), std::chrono::seconds(1)});
  auto t = accounts.sign_in(id, DeviceKind::Desktop).value();
  ASSERT_TRUE(store->prune(unix_now() + 2));
  EXPECT_FALSE(accounts.authenticate(t.access).value());
  EXPECT_EQ(accounts.refresh(t.refresh).value().kind, Rotation::Kind::Unknown);
  EXPECT_TRUE(store->list_devices(std::nullopt).value().empty()) << "a device with no usable token is gone";
}

// Two handles on one database, as two instances have: the same refresh token presented through both
// at the same moment is rotated by exactly one; the other presentation counts as reuse, which signs
// the device out, the winner's new tokens included.
TYPED_TEST(StoreOn, ConcurrentPresentationsOfOneRefreshTokenRotateOnceAndCountAsReuse) {
  auto first = this->backend.open(), second = this->backend.open();
  ASSERT_TRUE(first && second);
  auto id = first->add_account("ann@heron.example", "hash", unix_now()).value();
  Accounts a(*first, {}), b(*second, {});
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    auto tokens = a.sign_in(id, DeviceKind::Desktop).value();
    std::latch go(2);
    Stored<Accounts::Refreshed> ra, rb;
    std::thread ta([&] { go.arrive_and_wait(); ra = a.refresh(tokens.refresh); });
    std::thread tb([&] { go.arrive_and_wait(); rb = b.refresh(tokens.refresh); });
    ta.join();
    tb.join();
    ASSERT_TRUE(ra && rb) << (ra ? "" : ra.error().text()) << (rb ? "" : rb.error().text());
    const bool a_won = ra->kind == Rotation::Kind::Rotated;
    auto& winner = a_won ? *ra : *rb;
    auto& loser = a_won ? *rb : *ra;
    ASSERT_EQ(winner.kind, Rotation::Kind::Rotated) << "round " << round;
    ASSERT_EQ(loser.kind, Rotation::Kind::Reused) << "round " << round;
    EXPECT_FALSE(a.authenticate(winner.tokens.access).value()) << "the device is signed out, the winner too";
    EXPECT_EQ(b.refresh(winner.tokens.refresh).value().kind, Rotation::Kind::Unknown);
  }
}

TEST(ServerStorePostgres, MigratesAnOlderSchemaKeepingItsRowsAndRefusesANewerOne) {
  heron::test::Postgres pg;
  auto open_at = [&](int version) { return open_postgres_store({.url = pg.url(), .pool = 1, .migrate_to = version}); };
  { ASSERT_TRUE(open_at(1)); }
  raw_pg(pg.url(),
         "INSERT INTO accounts VALUES (1, 'ann@heron.example', 'hash', 100);"
         "INSERT INTO devices VALUES (7, 1, 'desktop', 100);"
         "INSERT INTO refresh_tokens VALUES ('r-digest', 7, 9999999999, NULL);"
         "INSERT INTO access_tokens VALUES ('a-digest', 7, 9999999999);");
  {
    auto store = open_at(kSchemaVersion);
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_EQ((*store)->schema_version().value(), kSchemaVersion);
    auto owner = (*store)->access_owner("a-digest", 200).value();
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->device_id, 7);
    EXPECT_EQ((*store)->list_devices(std::nullopt).value().at(0).name, "");
  }
  raw_pg(pg.url(), "UPDATE heron_schema SET version = 99");
  auto newer = open_at(kSchemaVersion);
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().text().find("newer than this program"), std::string::npos) << newer.error().text();
}

// After the database restarts, the pooled connections are dead: the first calls say the database
// is unavailable or go through on a fresh connection, and the store works again by itself.
TEST(ServerStorePostgres, WorksAgainAfterTheDatabaseRestartsAndSaysSoWhileItIsDown) {
  ASSERT_TRUE(init_crypto());
  heron::test::Postgres pg;
  auto store = open_postgres_store({.url = pg.url(), .pool = 3});
  ASSERT_TRUE(store) << store.error().text();
  auto& s = **store;
  auto id = s.add_account("ann@heron.example", "hash", unix_now()).value();
  Accounts accounts(s, {});
  auto tokens = accounts.sign_in(id, DeviceKind::Desktop).value();

  pg.stop();
  auto down = s.find_account("ann@heron.example");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().text().starts_with("storage: ")) << down.error().text();
  EXPECT_NE(down.error().text().find("database"), std::string::npos) << down.error().text();

  pg.start();
  Stored<std::optional<TokenOwner>> back = std::unexpected(StoreError{"not tried"});
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    back = accounts.authenticate(tokens.access);
    if (back) break;
  }
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(*back) << "the token written before the restart is still there";
  EXPECT_EQ(accounts.refresh(tokens.refresh).value().kind, Rotation::Kind::Rotated);
}

TEST(ServerStorePostgres, UrlsInMessagesNeverShowThePassword) {
  struct Case {
    std::string url, shown;
  };
  for (const auto& c : std::vector<Case>{
           {"postgresql://heron:s3cret@db.example:5432/heron", "postgresql://heron:***@db.example:5432/heron"},
           {"postgresql://heron@db.example/heron?password=s3cret&sslmode=require",
            "postgresql://heron@db.example/heron?password=***&sslmode=require"},
           {"host=db.example password=s3cret dbname=heron", "host=db.example password=*** dbname=heron"},
           {"postgresql://db.example/heron", "postgresql://db.example/heron"}}) {
    EXPECT_EQ(redact_url(c.url), c.shown);
  }
  auto refused = open_postgres_store({.url = "postgresql://heron:s3cret@127.0.0.1:1/heron", .pool = 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().find("s3cret"), std::string::npos) << refused.error().text();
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
