#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/sql.h"

namespace brindlewick::service::sql {

// A connection to the SQLite database at `file` (created when missing), in
// WAL mode so that readers and one writer, of any process, run side by side.
// Its connections also know the SQL function record_key(text).
std::unique_ptr<Connection> open_sqlite(const std::filesystem::path& file);

// A record id as the 64-bit key its records are looked up by (FNV-1a):
// stored, so never to change. Ids that share a key are told apart by the
// id itself.
std::int64_t record_key(std::string_view rid);

}  // namespace brindlewick::service::sql
