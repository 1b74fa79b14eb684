// The store in one SQLite file: WAL, schema migrations applied when it opens, one writer (the
// server's thread; the administration commands wait their turn through the busy timeout).
#pragma once

#include <filesystem>
#include <memory>

#include "storage/store.hpp"

namespace heron::server {

// The schema this program writes; opening an older database migrates it, a newer one is refused.
inline constexpr int kSchemaVersion = 2;

// Opens (creating when missing) the database at `path`, or a private in-memory one for ":memory:".
// `migrate_to` stops the migrations early, for testing an upgrade from an older schema.
Stored<std::unique_ptr<Store>> open_sqlite_store(const std::filesystem::path& path, int migrate_to = kSchemaVersion);

}  // namespace heron::server
