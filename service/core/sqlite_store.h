#pragma once

#include <filesystem>
#include <memory>

#include "core/store.h"

namespace brindlewick::service {

// Opens (creating it when missing) the SQLite database at `file` in WAL mode
// and brings its schema up to the current version. Fails with a one-line
// reason: unreadable file, a newer schema than this program knows, ...
Result<std::unique_ptr<Store>> open_sqlite_store(const std::filesystem::path& file);

// The schema version this program writes.
inline constexpr int kSchemaVersion = 1;

}  // namespace brindlewick::service
