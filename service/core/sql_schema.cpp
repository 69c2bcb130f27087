// The tables of both engines and the steps between their versions, kept
// apart from the statements that use them: deployed databases were built by
// these very steps, which are never edited, only added to.
#include "core/sql_schema.h"

#include <functional>
#include <iterator>
#include <string>

#include "core/sql_store.h"

namespace brindlewick::service::sql {
namespace {

// Schema steps per engine, applied in order: step i brings version i to i + 1.
const char* const kSqliteSchema[] = {
    R"sql(
CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE users(
  id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL,
  locale TEXT NOT NULL DEFAULT '', timezone TEXT NOT NULL DEFAULT '', created_ms INTEGER NOT NULL);
CREATE TABLE sessions(
  id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id), kind INTEGER NOT NULL,
  hash TEXT NOT NULL UNIQUE, label TEXT NOT NULL, created_ms INTEGER NOT NULL,
  last_used_ms INTEGER NOT NULL, expires_ms INTEGER NOT NULL, revoked INTEGER NOT NULL DEFAULT 0);
CREATE TABLE access_tokens(
  hash TEXT PRIMARY KEY, user_id INTEGER NOT NULL, session_id INTEGER NOT NULL,
  expires_ms INTEGER NOT NULL) WITHOUT ROWID;
CREATE INDEX access_by_expiry ON access_tokens(expires_ms);
CREATE INDEX access_by_session ON access_tokens(session_id);
CREATE TABLE upload_tokens(
  id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id), source TEXT NOT NULL,
  hash TEXT NOT NULL UNIQUE, created_ms INTEGER NOT NULL, last_used_ms INTEGER NOT NULL DEFAULT 0,
  revoked INTEGER NOT NULL DEFAULT 0);
CREATE TABLE login_failures(
  key TEXT PRIMARY KEY, count INTEGER NOT NULL, window_start_ms INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE collectors(
  id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id), ext_id TEXT NOT NULL,
  machine TEXT NOT NULL, tool TEXT NOT NULL, source TEXT NOT NULL, UNIQUE(user_id, ext_id));
CREATE TABLE records(
  collector INTEGER NOT NULL, rid TEXT NOT NULL, ts_ms INTEGER NOT NULL, model TEXT NOT NULL,
  repository TEXT NOT NULL, input INTEGER NOT NULL, output INTEGER NOT NULL,
  cache_write INTEGER NOT NULL, cache_read INTEGER NOT NULL, reasoning INTEGER NOT NULL,
  cost REAL NOT NULL, PRIMARY KEY(collector, rid)) WITHOUT ROWID;
CREATE INDEX records_by_time ON records(collector, ts_ms);
CREATE TABLE hour_totals(
  user_id INTEGER NOT NULL, hour INTEGER NOT NULL, collector INTEGER NOT NULL,
  tokens INTEGER NOT NULL, cost REAL NOT NULL, PRIMARY KEY(user_id, hour, collector)) WITHOUT ROWID;
CREATE TABLE hour_models(
  user_id INTEGER NOT NULL, hour INTEGER NOT NULL, collector INTEGER NOT NULL, key TEXT NOT NULL,
  tokens INTEGER NOT NULL, PRIMARY KEY(user_id, hour, collector, key)) WITHOUT ROWID;
CREATE TABLE hour_repos(
  user_id INTEGER NOT NULL, hour INTEGER NOT NULL, collector INTEGER NOT NULL, key TEXT NOT NULL,
  tokens INTEGER NOT NULL, PRIMARY KEY(user_id, hour, collector, key)) WITHOUT ROWID;
CREATE TABLE day_models(
  user_id INTEGER NOT NULL, day INTEGER NOT NULL, collector INTEGER NOT NULL, key TEXT NOT NULL,
  tokens INTEGER NOT NULL, PRIMARY KEY(user_id, day, collector, key)) WITHOUT ROWID;
CREATE TABLE day_repos(
  user_id INTEGER NOT NULL, day INTEGER NOT NULL, collector INTEGER NOT NULL, key TEXT NOT NULL,
  tokens INTEGER NOT NULL, PRIMARY KEY(user_id, day, collector, key)) WITHOUT ROWID;
)sql",
    // Records kept in time order: a collector sends them oldest first, so a
    // batch lands on a few neighbouring pages instead of one page a record,
    // and the records of an hour are read side by side. Only the small id
    // index is written at random.
    R"sql(
CREATE TABLE records_in_time(
  collector INTEGER NOT NULL, rid TEXT NOT NULL, ts_ms INTEGER NOT NULL, model TEXT NOT NULL,
  repository TEXT NOT NULL, input INTEGER NOT NULL, output INTEGER NOT NULL,
  cache_write INTEGER NOT NULL, cache_read INTEGER NOT NULL, reasoning INTEGER NOT NULL,
  cost REAL NOT NULL, PRIMARY KEY(collector, ts_ms, rid)) WITHOUT ROWID;
INSERT INTO records_in_time SELECT collector, rid, ts_ms, model, repository, input, output, cache_write,
  cache_read, reasoning, cost FROM records;
DROP TABLE records;
ALTER TABLE records_in_time RENAME TO records;
CREATE UNIQUE INDEX records_by_id ON records(collector, rid);
)sql",
    // Records found by a 64-bit key of their id: an index of small integers
    // stays in the page cache at millions of records, and a batch's random
    // inserts into it dirty fewer pages. Rows in arrival order (a rowid)
    // keep each batch together; time ranges come from their own index.
    R"sql(
CREATE TABLE records_keyed(
  id INTEGER PRIMARY KEY, collector INTEGER NOT NULL, rid_key INTEGER NOT NULL, rid TEXT NOT NULL,
  ts_ms INTEGER NOT NULL, model TEXT NOT NULL, repository TEXT NOT NULL, input INTEGER NOT NULL,
  output INTEGER NOT NULL, cache_write INTEGER NOT NULL, cache_read INTEGER NOT NULL, reasoning INTEGER NOT NULL,
  cost REAL NOT NULL);
INSERT INTO records_keyed(collector, rid_key, rid, ts_ms, model, repository, input, output, cache_write,
  cache_read, reasoning, cost)
  SELECT collector, record_key(rid), rid, ts_ms, model, repository, input, output, cache_write, cache_read,
  reasoning, cost FROM records ORDER BY collector, ts_ms;
DROP TABLE records;
ALTER TABLE records_keyed RENAME TO records;
CREATE INDEX records_by_id ON records(collector, rid_key);
CREATE INDEX records_by_time ON records(collector, ts_ms);
)sql",
    // Device sign-in links, each approved once.
    R"sql(
CREATE TABLE IF NOT EXISTS used_links(link TEXT PRIMARY KEY, used_ms INTEGER NOT NULL) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS used_links_by_time ON used_links(used_ms);
)sql",
    // A user's sessions, ended when its password changes or it is removed.
    "CREATE INDEX IF NOT EXISTS sessions_by_user ON sessions(user_id)",
    // Cache writes for an hour cost more than those for 5 minutes: the part
    // of cache_write that was, NULL for records of collectors that did not
    // tell them apart; and the web searches billed beside the tokens.
    R"sql(
ALTER TABLE records ADD COLUMN cache_write_1h INTEGER;
ALTER TABLE records ADD COLUMN web_searches INTEGER NOT NULL DEFAULT 0;
)sql",
    // Users make upload tokens for their own machines: each says which, and
    // a user's tokens are listed without reading everyone's.
    R"sql(
ALTER TABLE upload_tokens ADD COLUMN machine TEXT NOT NULL DEFAULT '';
CREATE INDEX upload_tokens_by_user ON upload_tokens(user_id);
)sql",
};

const char* const kPostgresSchema[] = {
    R"sql(
CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE users(
  id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, name TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL, locale TEXT NOT NULL DEFAULT '', timezone TEXT NOT NULL DEFAULT '',
  created_ms BIGINT NOT NULL);
CREATE TABLE sessions(
  id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, user_id BIGINT NOT NULL REFERENCES users(id),
  kind INTEGER NOT NULL, hash TEXT NOT NULL UNIQUE, label TEXT NOT NULL, created_ms BIGINT NOT NULL,
  last_used_ms BIGINT NOT NULL, expires_ms BIGINT NOT NULL, revoked INTEGER NOT NULL DEFAULT 0);
CREATE TABLE access_tokens(
  hash TEXT PRIMARY KEY, user_id BIGINT NOT NULL, session_id BIGINT NOT NULL, expires_ms BIGINT NOT NULL);
CREATE INDEX access_by_expiry ON access_tokens(expires_ms);
CREATE INDEX access_by_session ON access_tokens(session_id);
CREATE TABLE upload_tokens(
  id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, user_id BIGINT NOT NULL REFERENCES users(id),
  source TEXT NOT NULL, hash TEXT NOT NULL UNIQUE, created_ms BIGINT NOT NULL,
  last_used_ms BIGINT NOT NULL DEFAULT 0, revoked INTEGER NOT NULL DEFAULT 0);
CREATE TABLE login_failures(key TEXT PRIMARY KEY, count INTEGER NOT NULL, window_start_ms BIGINT NOT NULL);
CREATE TABLE collectors(
  id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, user_id BIGINT NOT NULL REFERENCES users(id),
  ext_id TEXT NOT NULL, machine TEXT NOT NULL, tool TEXT NOT NULL, source TEXT NOT NULL,
  UNIQUE(user_id, ext_id));
CREATE TABLE records(
  collector BIGINT NOT NULL, rid TEXT NOT NULL, ts_ms BIGINT NOT NULL, model TEXT NOT NULL,
  repository TEXT NOT NULL, input BIGINT NOT NULL, output BIGINT NOT NULL, cache_write BIGINT NOT NULL,
  cache_read BIGINT NOT NULL, reasoning BIGINT NOT NULL, cost DOUBLE PRECISION NOT NULL,
  PRIMARY KEY(collector, rid));
CREATE INDEX records_by_time ON records(collector, ts_ms);
CREATE TABLE hour_totals(
  user_id BIGINT NOT NULL, hour BIGINT NOT NULL, collector BIGINT NOT NULL, tokens BIGINT NOT NULL,
  cost DOUBLE PRECISION NOT NULL, PRIMARY KEY(user_id, hour, collector));
CREATE TABLE hour_models(
  user_id BIGINT NOT NULL, hour BIGINT NOT NULL, collector BIGINT NOT NULL, key TEXT NOT NULL,
  tokens BIGINT NOT NULL, PRIMARY KEY(user_id, hour, collector, key));
CREATE TABLE hour_repos(
  user_id BIGINT NOT NULL, hour BIGINT NOT NULL, collector BIGINT NOT NULL, key TEXT NOT NULL,
  tokens BIGINT NOT NULL, PRIMARY KEY(user_id, hour, collector, key));
CREATE TABLE day_models(
  user_id BIGINT NOT NULL, day BIGINT NOT NULL, collector BIGINT NOT NULL, key TEXT NOT NULL,
  tokens BIGINT NOT NULL, PRIMARY KEY(user_id, day, collector, key));
CREATE TABLE day_repos(
  user_id BIGINT NOT NULL, day BIGINT NOT NULL, collector BIGINT NOT NULL, key TEXT NOT NULL,
  tokens BIGINT NOT NULL, PRIMARY KEY(user_id, day, collector, key));
)sql",
    // PostgreSQL keeps rows in the order they arrive whatever the key, which
    // is time order already.
    "SELECT 1",
    // Its id index is a hash index of the whole id already.
    "SELECT 1",
    R"sql(
CREATE TABLE IF NOT EXISTS used_links(link TEXT PRIMARY KEY, used_ms BIGINT NOT NULL);
CREATE INDEX IF NOT EXISTS used_links_by_time ON used_links(used_ms);
)sql",
    "CREATE INDEX IF NOT EXISTS sessions_by_user ON sessions(user_id)",
    "ALTER TABLE records ADD COLUMN cache_write_1h BIGINT, ADD COLUMN web_searches BIGINT NOT NULL DEFAULT 0",
    R"sql(
ALTER TABLE upload_tokens ADD COLUMN machine TEXT NOT NULL DEFAULT '';
CREATE INDEX upload_tokens_by_user ON upload_tokens(user_id);
)sql",
};
static_assert(std::size(kSqliteSchema) == kSchemaVersion && std::size(kPostgresSchema) == kSchemaVersion);

// Brings the schema to kSchemaVersion inside one transaction. `lock` makes
// processes that start together wait for each other; `read_version` and
// `write_version` keep the number where the engine keeps it.
template <class Steps>
void migrate(Connection& c, const Steps& steps, const char* lock, const char* read_version,
             const std::function<void(Connection&, int)>& write_version) {
  in_transaction(c, [&] {
    if (*lock) c.exec(lock);
    std::int64_t version = 0;
    {
      Query s(c.prepare(read_version));
      if (s.step()) version = s.i64(0);
    }
    if (version > kSchemaVersion)
      throw sql::Error{"the database has schema version " + std::to_string(version) + "; this program knows up to " +
                       std::to_string(kSchemaVersion) + " (use a newer brindlewick-service)"};
    for (auto v = version; v < kSchemaVersion; ++v) c.exec(steps[v]);
    if (version < kSchemaVersion) write_version(c, kSchemaVersion);
  });
}

}  // namespace

void migrate_sqlite(Connection& c) {
  migrate(c, kSqliteSchema, "", "PRAGMA user_version",
          [](Connection& conn, int v) { conn.exec("PRAGMA user_version = " + std::to_string(v)); });
}

void migrate_postgres(Connection& c) {
  migrate(c, kPostgresSchema,
          "SELECT pg_advisory_xact_lock(87870001); "
          "CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL)",
          "SELECT COALESCE(MAX(version), 0) FROM schema_version", [](Connection& conn, int v) {
            conn.exec("DELETE FROM schema_version");
            Query(conn.prepare("INSERT INTO schema_version(version) VALUES($1)")).bind(1, std::int64_t{v}).run();
          });
}

}  // namespace brindlewick::service::sql
