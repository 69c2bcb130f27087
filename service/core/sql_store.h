#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "core/sqlite_db.h"
#include "core/store.h"

namespace brindlewick::service {

// The schema version this program writes; both engines share the numbering.
inline constexpr int kSchemaVersion = 7;

// Opens (creating it when missing) the SQLite database at `file` and brings
// its schema up to date. Errors: an unreadable file, a newer schema, ...
Result<std::unique_ptr<Store>> open_sqlite_store(const std::filesystem::path& file, const sql::WalLimits& limits = {});

// Connects `pool_size` times to PostgreSQL (a libpq URI) and brings the
// schema up to date; processes starting together migrate once, one after
// another. Operations that may be repeated safely are tried again while the
// database restarts (about 10 s); others fail with "database unavailable: …".
Result<std::unique_ptr<Store>> open_postgres_store(const std::string& url, std::size_t pool_size);

}  // namespace brindlewick::service
