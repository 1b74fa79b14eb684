// The store in PostgreSQL, for several server instances sharing one database: the same tables and
// schema versions as the SQLite store, a small pool of connections, and reconnection after the
// database restarts.
#pragma once

#include <memory>
#include <string>

#include "storage/sqlite_store.hpp"

namespace heron::server {

struct PostgresOptions {
  std::string url;                // postgresql://user@host:port/db (libpq's URI or key=value form)
  int pool = 4;                   // connections kept open
  int migrate_to = kSchemaVersion;  // stops the migrations early, for testing an upgrade
};

// Connects, migrates the schema (one instance at a time: the others wait for its lock) and returns
// the store. Fails when the database cannot be reached or is at a newer schema.
Stored<std::unique_ptr<Store>> open_postgres_store(const PostgresOptions& options);

// The URL with its password replaced by "***", for logs and messages.
std::string redact_url(std::string_view url);

}  // namespace heron::server
