#pragma once

#include "core/sql.h"

namespace brindlewick::service::sql {

// Bring a database to kSchemaVersion inside one transaction, or throw on a
// schema newer than this program knows.
void migrate_sqlite(Connection& c);
// Processes that start together migrate one after another.
void migrate_postgres(Connection& c);

}  // namespace brindlewick::service::sql
