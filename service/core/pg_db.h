#pragma once

#include <memory>
#include <string>

#include "core/sql.h"

namespace brindlewick::service::sql {

// A connection to PostgreSQL; `url` is a libpq connection URI
// (postgresql://user@host:port/db?...). Throws Error (transient when the
// server cannot be reached).
std::unique_ptr<Connection> open_postgres(const std::string& url);

}  // namespace brindlewick::service::sql
