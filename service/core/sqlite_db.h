#pragma once

#include <filesystem>
#include <memory>

#include "core/sql.h"

namespace brindlewick::service::sql {

// A connection to the SQLite database at `file` (created when missing), in
// WAL mode so that readers and one writer, of any process, run side by side.
std::unique_ptr<Connection> open_sqlite(const std::filesystem::path& file);

}  // namespace brindlewick::service::sql
