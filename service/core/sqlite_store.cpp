/*
 * Keeps users, sessions, tokens, sign-in failures and usage records in one SQLite file, with token
 * sums per hour and per day updated in the same transaction as the records. Public operations run
 * inside guard (add_user catches errors itself), borrow a pooled connection, step a statement
 * cached on it and give the connection back on leaving scope. Helpers report trouble by throwing
 * DbError, which becomes an error result at that edge. A statement must be dropped before its
 * connection goes back, so the borrow comes first. Opening connects, updates the schema on the
 * first connection and then fills the pool.
 */
#include "core/sqlite_store.h"

#include <sqlite3.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "state/file_io.h"

namespace brindlewick::service {
namespace {

// The hour and day numbers stored in the sum tables are derived with these two constants, so
// changing either would make new rows disagree with those already on disk.
constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kHoursPerDay = 24;
// Connections kept open; WAL lets readers run beside the one writer.
constexpr std::size_t kConnections = 4;

// Schema steps, applied in order: step i brings version i to i + 1.
const char* const kMigrations[] = {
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
-- Sums kept by ingest: per UTC hour for the daily series and the edges of a
-- range, per UTC day for the whole days inside it.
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
};
// Ties the list to the version that migrate writes: a new step must raise kSchemaVersion too.
// Append steps rather than edit one, since a database already past a step does not run it again.
static_assert(std::size(kMigrations) == kSchemaVersion);

// Rounds towards minus infinity where C++ division rounds towards zero, so times before 1970 land
// in the right bucket. For -1 and 24 the quotient is 0, the remainder -1 and the signs differ,
// giving -1; 49 and 24 give 2. The divisor must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// SQLite failures inside this file are thrown as DbError and turned into an
// error text at the edge of every public operation (`guard`).
struct DbError {
  // A copy of the message, because guard handles the error after the lease has gone back, when
  // another thread may already have replaced SQLite's own text.
  std::string text;
};

// The message is that of the latest failed call on this connection, so throw before making another
// call on it.
[[noreturn]] void throw_db(sqlite3* db) { throw DbError{std::string("database: ") + sqlite3_errmsg(db)}; }

// A prepared statement, reset and unbound when it goes out of scope.
class Statement {
 public:
  // Borrows both handles. The connection's cache owns the statement and finalizes it, so this
  // object must not outlive the connection.
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  // Two copies would share one handle, and the first to go would reset it under the other.
  // Returning one from prepare by value still works, as it is built in place.
  Statement(const Statement&) = delete;
  ~Statement() { reset(); }

  // The overloads need exact types: a plain int or an unsigned 64-bit value converts equally well
  // to the integer and double forms and is ambiguous, hence kind_code and as_i64. Indexes start at
  // 1, matching ?1 in the SQL.
  Statement& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Statement& bind(int i, double v) {
    sqlite3_bind_double(stmt_, i, v);
    return *this;
  }
  Statement& bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the string may be a temporary that is
    // gone before the statement is stepped.
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // An absent value becomes NULL, which the queries written as (?n IS NULL OR column = ?n) read as
  // no filter.
  Statement& bind(int i, std::optional<std::int64_t> v) {
    if (v) return bind(i, *v);
    sqlite3_bind_null(stmt_, i);
    return *this;
  }

  // true: a row is ready; false: done.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw_db(db_);
  }
  // Runs a statement that returns no rows, leaving it ready to run again.
  void run() {
    const int rc = sqlite3_step(stmt_);
    // The result code is saved first, then the statement is reset even on failure, so a loop can
    // bind the next row at once. Resetting after a failed step keeps the error message for the
    // throw below.
    reset();
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw_db(db_);
  }
  // SQLite refuses to bind to a statement that has been stepped and not reset, so this must come
  // between two uses. Clearing the bindings sets each parameter to NULL, so no value leaks into
  // the next use.
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  std::int64_t i64(int col) const { return sqlite3_column_int64(stmt_, col); }
  // Undoes as_i64: SQLite integers are signed, and the conversion there and back keeps all 64
  // bits.
  std::uint64_t u64(int col) const { return static_cast<std::uint64_t>(sqlite3_column_int64(stmt_, col)); }
  double f64(int col) const { return sqlite3_column_double(stmt_, col); }
  std::string text(int col) const {
    // Fetch the text before its length, since asking for text may convert the value and change its
    // size. The pointer is valid only until the next step or reset, so the bytes are copied; NULL
    // reads as an empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// Owns one SQLite handle and the statements prepared on it. It does no locking, so one thread at a
// time may use it; in the store the lease sees to that.
class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(const Connection&) = delete;
  ~Connection() {
    // Statements go first: sqlite3_close refuses with SQLITE_BUSY while any is left unfinalized,
    // and the handle would stay open.
    for (auto& [_, s] : cache_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  // Statements are prepared once per connection and kept.
  Statement prepare(const char* sql) {
    // The lookup compares the SQL text, but the key only points at it, so the argument must live
    // as long as the connection, as string literals do. Two live Statements of the same text would
    // share one handle and disturb each other, so do not nest them.
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) throw_db(db_);
      it = cache_.emplace(sql, s).first;
    }
    return Statement(db_, it->second);
  }

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      // The message is allocated by SQLite and must be copied before it is freed. It can be null,
      // in which case the connection's own message serves and the free does nothing.
      std::string text = std::string("database: ") + (message ? message : sqlite3_errmsg(db_));
      sqlite3_free(message);
      throw DbError{text};
    }
  }

  sqlite3* raw() const { return db_; }
  // Rows touched by the latest INSERT, UPDATE or DELETE on this connection, so read it before
  // running the next one.
  std::int64_t changes() const { return sqlite3_changes64(db_); }

 private:
  sqlite3* db_;
  std::unordered_map<std::string_view, sqlite3_stmt*> cache_;
};

// Runs `body` inside BEGIN IMMEDIATE ... COMMIT, rolling back on any error.
template <class F>
auto in_transaction(Connection& c, F&& body) -> decltype(body()) {
  // IMMEDIATE takes the write lock at the start, waiting up to the busy timeout. A plain BEGIN
  // would start as a reader and could fail midway, when its first write finds that another writer
  // has moved on. A failure here is outside the try, as there is nothing to roll back.
  c.exec("BEGIN IMMEDIATE");
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      // Inside the try because COMMIT can fail too, and the transaction would otherwise stay open
      // on a pooled connection. The body has returned by now, so its local statements are already
      // reset.
      c.exec("COMMIT");
    } else {
      auto result = body();
      c.exec("COMMIT");
      return result;
    }
  } catch (...) {
    // Its result is ignored so that the first error is the one passed on; SQLite may already have
    // rolled back by itself, which makes this call fail harmlessly.
    sqlite3_exec(c.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// The edge of every public operation: a DbError becomes the error text.
template <class F>
auto guard(F&& body) -> Result<decltype(body())> {
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      return {};
    } else {
      return body();
    }
  } catch (const DbError& e) {
    // Only DbError is translated; other exceptions, such as running out of memory, pass through to
    // the caller.
    return fail(e.text);
  }
}

// Reads by position: the SELECT must list id, name, password_hash, locale, timezone and created_ms
// in this order.
UserRow read_user(const Statement& s) {
  return UserRow{s.i64(0), s.text(1), s.text(2), s.text(3), s.text(4), s.i64(5)};
}

// Expects id, user_id, kind, label, created_ms, last_used_ms, expires_ms and revoked as columns 0
// to 7; a query may add its own columns after them, as devices does.
SessionRow read_session(const Statement& s) {
  SessionRow r;
  r.id = s.i64(0);
  r.user_id = s.i64(1);
  r.kind = s.i64(2) == 1 ? SessionKind::kDevice : SessionKind::kBrowser;
  r.label = s.text(3);
  r.created_ms = s.i64(4);
  r.last_used_ms = s.i64(5);
  r.expires_ms = s.i64(6);
  r.revoked = s.i64(7) != 0;
  return r;
}

// Column 2 is the user's name, which comes from a join, so the SELECT must include the users
// table.
UploadTokenRow read_upload_token(const Statement& s) {
  return UploadTokenRow{s.i64(0), s.i64(1), s.text(2), s.text(3), s.i64(4), s.i64(5), s.i64(6) != 0};
}

// These codes are stored, and some queries spell out kind = 1 for devices, so they must not
// change. read_session is the inverse and reads anything but 1 as a browser.
std::int64_t kind_code(SessionKind kind) { return kind == SessionKind::kDevice ? 1 : 0; }
std::int64_t as_i64(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// What one batch changes in the sums, gathered first so that each sum row is
// written once per batch rather than once per record.
struct Deltas {
  // Tokens and cost for each hour number. Entries may be negative, as they are changes rather than
  // totals.
  std::map<std::int64_t, std::pair<std::int64_t, double>> hours;
  std::map<std::pair<std::int64_t, std::string>, std::int64_t> hour_models, hour_repos, day_models, day_repos;

  // Adds a record with sign +1 or takes it out with -1. Replacing a record of 100 tokens by one of
  // 130 in the same hour gives -100 + 130 = +30; if the model changed as well, the old model gets
  // -100 and the new one +130.
  void add(const UsageRecord& r, int sign) {
    const std::int64_t hour = floor_div(r.ts_ms, kHourMs);
    const std::int64_t day = floor_div(hour, kHoursPerDay);
    const std::int64_t tokens = sign * as_i64(r.tokens());
    auto& h = hours[hour];
    h.first += tokens;
    h.second += sign * r.cost;
    hour_models[{hour, r.model}] += tokens;
    day_models[{day, r.model}] += tokens;
    // Records without a repository are left out of the repository sums, which can therefore add up
    // to less than the hour totals.
    if (!r.repository.empty()) {
      hour_repos[{hour, r.repository}] += tokens;
      day_repos[{day, r.repository}] += tokens;
    }
  }
};

// Adds the gathered changes to the five sum tables. It must run in the transaction that changes
// the records, or a failure between the two would leave the sums wrong for good.
void apply(Connection& c, std::int64_t user, std::int64_t collector, const Deltas& d) {
  auto h = c.prepare(
      "INSERT INTO hour_totals(user_id, hour, collector, tokens, cost) VALUES(?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT DO UPDATE SET tokens = tokens + excluded.tokens, cost = cost + excluded.cost");
  // In the conflict clause, excluded is the row just offered and the bare names are the stored
  // row, so 500 stored and +30 offered gives 530. run clears the bindings, so all five are bound
  // again for each row.
  for (const auto& [hour, v] : d.hours) h.bind(1, user).bind(2, hour).bind(3, collector).bind(4, v.first).bind(5, v.second).run();
  // Serves hours and days alike, as both kinds of map are keyed by a period number and a name, and
  // the four statements take the same parameters.
  auto keyed = [&](const char* sql, const auto& sums) {
    auto s = c.prepare(sql);
    for (const auto& [k, tokens] : sums)
      s.bind(1, user).bind(2, k.first).bind(3, collector).bind(4, k.second).bind(5, tokens).run();
  };
  keyed("INSERT INTO hour_models(user_id, hour, collector, key, tokens) VALUES(?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT DO UPDATE SET tokens = tokens + excluded.tokens",
        d.hour_models);
  keyed("INSERT INTO hour_repos(user_id, hour, collector, key, tokens) VALUES(?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT DO UPDATE SET tokens = tokens + excluded.tokens",
        d.hour_repos);
  keyed("INSERT INTO day_models(user_id, day, collector, key, tokens) VALUES(?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT DO UPDATE SET tokens = tokens + excluded.tokens",
        d.day_models);
  keyed("INSERT INTO day_repos(user_id, day, collector, key, tokens) VALUES(?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT DO UPDATE SET tokens = tokens + excluded.tokens",
        d.day_repos);
}

// A pair of queries with the same columns and parameters, differing only in the table and the unit
// of ?2 and ?3, so keyed_totals can add up their rows without telling them apart.
struct KeyedQueries {
  const char* hours;
  const char* days;
};
constexpr KeyedQueries kModelQueries{
    "SELECT key, collector, SUM(tokens) FROM hour_models WHERE user_id = ?1 AND hour >= ?2 AND hour < ?3 "
    "AND (?4 IS NULL OR collector = ?4) GROUP BY key, collector",
    "SELECT key, collector, SUM(tokens) FROM day_models WHERE user_id = ?1 AND day >= ?2 AND day < ?3 "
    "AND (?4 IS NULL OR collector = ?4) GROUP BY key, collector"};
constexpr KeyedQueries kRepoQueries{
    "SELECT key, collector, SUM(tokens) FROM hour_repos WHERE user_id = ?1 AND hour >= ?2 AND hour < ?3 "
    "AND (?4 IS NULL OR collector = ?4) GROUP BY key, collector",
    "SELECT key, collector, SUM(tokens) FROM day_repos WHERE user_id = ?1 AND day >= ?2 AND day < ?3 "
    "AND (?4 IS NULL OR collector = ?4) GROUP BY key, collector"};

// Several threads may call it at once, as each operation has a connection to itself; once the pool
// is empty, callers wait in borrow. An operation must not borrow again while holding a lease, or
// enough of them together would wait for each other forever.
class SqliteStore final : public Store {
 public:
  explicit SqliteStore(std::vector<std::unique_ptr<Connection>> pool) : pool_(std::move(pool)) {}

  // ---- users ----

  Result<std::int64_t> add_user(const std::string& name, const std::string& password_hash,
                                std::int64_t now_ms) override {
    auto c = borrow();
    try {
      c->prepare("INSERT INTO users(name, password_hash, created_ms) VALUES(?1, ?2, ?3)")
          .bind(1, name)
          .bind(2, password_hash)
          .bind(3, now_ms)
          .run();
    } catch (const DbError& e) {
      // The name is the only UNIQUE column filled here, so this code means the name is taken. It
      // is read while the lease is held, since the code belongs to the connection.
      if (sqlite3_extended_errcode(c->raw()) == SQLITE_CONSTRAINT_UNIQUE) return fail("user " + name + " exists");
      return fail(e.text);
    }
    // The last row id is kept per connection, so it must be read before the lease ends and another
    // thread inserts.
    return sqlite3_last_insert_rowid(c->raw());
  }

  Result<std::optional<UserRow>> user_by_name(const std::string& name) override {
    return guard([&]() -> std::optional<UserRow> {
      auto c = borrow();
      auto s = c->prepare("SELECT id, name, password_hash, locale, timezone, created_ms FROM users WHERE name = ?1");
      s.bind(1, name);
      if (s.step()) return read_user(s);
      return std::nullopt;
    });
  }

  Result<std::optional<UserRow>> user_by_id(std::int64_t id) override {
    return guard([&]() -> std::optional<UserRow> {
      auto c = borrow();
      auto s = c->prepare("SELECT id, name, password_hash, locale, timezone, created_ms FROM users WHERE id = ?1");
      s.bind(1, id);
      if (s.step()) return read_user(s);
      return std::nullopt;
    });
  }

  Result<std::vector<UserRow>> users() override {
    return guard([&] {
      auto c = borrow();
      auto s = c->prepare("SELECT id, name, password_hash, locale, timezone, created_ms FROM users ORDER BY name");
      std::vector<UserRow> out;
      while (s.step()) out.push_back(read_user(s));
      return out;
    });
  }

  Status set_locale(std::int64_t user_id, const std::string& locale) override {
    // The temporaries die in reverse order at the end of the statement: first the Statement is
    // reset, then the lease returns the connection. An unknown id matches no row and is not an
    // error.
    return guard([&] { borrow()->prepare("UPDATE users SET locale = ?2 WHERE id = ?1").bind(1, user_id).bind(2, locale).run(); });
  }

  Status set_timezone(std::int64_t user_id, const std::string& timezone) override {
    return guard(
        [&] { borrow()->prepare("UPDATE users SET timezone = ?2 WHERE id = ?1").bind(1, user_id).bind(2, timezone).run(); });
  }

  // ---- sessions ----

  Result<std::int64_t> add_session(const SessionRow& r, const std::string& hash) override {
    // Foreign keys are on, so an unknown user_id fails, as does a hash already stored.
    return guard([&] {
      auto c = borrow();
      c->prepare(
           "INSERT INTO sessions(user_id, kind, hash, label, created_ms, last_used_ms, expires_ms) "
           "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)")
          .bind(1, r.user_id)
          .bind(2, kind_code(r.kind))
          .bind(3, hash)
          .bind(4, r.label)
          .bind(5, r.created_ms)
          .bind(6, r.last_used_ms)
          .bind(7, r.expires_ms)
          .run();
      return sqlite3_last_insert_rowid(c->raw());
    });
  }

  Result<std::optional<SessionRow>> live_session(SessionKind kind, const std::string& hash,
                                                 std::int64_t now_ms) override {
    return guard([&]() -> std::optional<SessionRow> {
      auto c = borrow();
      // An expires_ms of 0 means no expiry; otherwise the session ends at that very millisecond,
      // as the comparison is strict. The kind must match too, so a device's hash is not found when
      // a browser session is asked for.
      auto s = c->prepare(
          "SELECT id, user_id, kind, label, created_ms, last_used_ms, expires_ms, revoked FROM sessions "
          "WHERE hash = ?1 AND kind = ?2 AND revoked = 0 AND (expires_ms = 0 OR expires_ms > ?3)");
      s.bind(1, hash).bind(2, kind_code(kind)).bind(3, now_ms);
      if (s.step()) return read_session(s);
      return std::nullopt;
    });
  }

  Status touch_session(std::int64_t id, std::int64_t now_ms) override {
    return guard(
        [&] { borrow()->prepare("UPDATE sessions SET last_used_ms = ?2 WHERE id = ?1").bind(1, id).bind(2, now_ms).run(); });
  }

  Result<bool> revoke_session(std::int64_t id) override {
    return guard([&] {
      auto c = borrow();
      return in_transaction(*c, [&] {
        // Only device sessions are revoked here. One already revoked still matches, so repeating
        // the call reports true again.
        c->prepare("UPDATE sessions SET revoked = 1 WHERE id = ?1 AND kind = 1").bind(1, id).run();
        // Taken before the DELETE below, which would overwrite the count.
        const bool found = c->changes() > 0;
        c->prepare("DELETE FROM access_tokens WHERE session_id = ?1").bind(1, id).run();
        return found;
      });
    });
  }

  Result<std::vector<std::pair<SessionRow, std::string>>> devices(std::optional<std::int64_t> user_id) override {
    return guard([&] {
      auto c = borrow();
      // Revoked and expired devices are listed as well. Column 8, the user's name, follows the
      // eight that read_session takes.
      auto s = c->prepare(
          "SELECT s.id, s.user_id, s.kind, s.label, s.created_ms, s.last_used_ms, s.expires_ms, s.revoked, u.name "
          "FROM sessions s JOIN users u ON u.id = s.user_id "
          "WHERE s.kind = 1 AND (?1 IS NULL OR s.user_id = ?1) ORDER BY s.id");
      s.bind(1, user_id);
      std::vector<std::pair<SessionRow, std::string>> out;
      while (s.step()) out.emplace_back(read_session(s), s.text(8));
      return out;
    });
  }

  // ---- access tokens ----

  Status add_access(const std::string& hash, const AccessRow& a, std::int64_t now_ms) override {
    return guard([&] {
      auto c = borrow();
      in_transaction(*c, [&] {
        // Clears out expired tokens whenever one is added, so the table does not keep growing.
        // Being in the same transaction, the clearing is undone if the insert fails, for instance
        // on a duplicate hash.
        c->prepare("DELETE FROM access_tokens WHERE expires_ms <= ?1").bind(1, now_ms).run();
        c->prepare("INSERT INTO access_tokens(hash, user_id, session_id, expires_ms) VALUES(?1, ?2, ?3, ?4)")
            .bind(1, hash)
            .bind(2, a.user_id)
            .bind(3, a.session_id)
            .bind(4, a.expires_ms)
            .run();
      });
    });
  }

  Result<std::optional<AccessRow>> live_access(const std::string& hash, std::int64_t now_ms) override {
    return guard([&]() -> std::optional<AccessRow> {
      auto c = borrow();
      // The join makes a token die with its session: it is not found once the session is revoked,
      // even if its own row is still there.
      auto s = c->prepare(
          "SELECT a.user_id, a.session_id, a.expires_ms FROM access_tokens a "
          "JOIN sessions s ON s.id = a.session_id "
          "WHERE a.hash = ?1 AND a.expires_ms > ?2 AND s.revoked = 0");
      s.bind(1, hash).bind(2, now_ms);
      if (s.step()) return AccessRow{s.i64(0), s.i64(1), s.i64(2)};
      return std::nullopt;
    });
  }

  // ---- upload tokens ----

  Result<std::int64_t> add_upload_token(std::int64_t user_id, const std::string& source, const std::string& hash,
                                        std::int64_t now_ms) override {
    return guard([&] {
      auto c = borrow();
      c->prepare("INSERT INTO upload_tokens(user_id, source, hash, created_ms) VALUES(?1, ?2, ?3, ?4)")
          .bind(1, user_id)
          .bind(2, source)
          .bind(3, hash)
          .bind(4, now_ms)
          .run();
      return sqlite3_last_insert_rowid(c->raw());
    });
  }

  Result<std::optional<UploadTokenRow>> live_upload_token(const std::string& hash) override {
    return guard([&]() -> std::optional<UploadTokenRow> {
      auto c = borrow();
      auto s = c->prepare(
          "SELECT t.id, t.user_id, u.name, t.source, t.created_ms, t.last_used_ms, t.revoked "
          "FROM upload_tokens t JOIN users u ON u.id = t.user_id WHERE t.hash = ?1 AND t.revoked = 0");
      s.bind(1, hash);
      if (s.step()) return read_upload_token(s);
      return std::nullopt;
    });
  }

  Result<std::vector<UploadTokenRow>> upload_tokens() override {
    return guard([&] {
      auto c = borrow();
      auto s = c->prepare(
          "SELECT t.id, t.user_id, u.name, t.source, t.created_ms, t.last_used_ms, t.revoked "
          "FROM upload_tokens t JOIN users u ON u.id = t.user_id ORDER BY t.id");
      std::vector<UploadTokenRow> out;
      while (s.step()) out.push_back(read_upload_token(s));
      return out;
    });
  }

  Result<bool> revoke_upload_token(std::int64_t id) override {
    return guard([&] {
      auto c = borrow();
      // The revoked = 0 condition means a second call changes nothing and returns false, as does
      // an unknown id.
      c->prepare("UPDATE upload_tokens SET revoked = 1 WHERE id = ?1 AND revoked = 0").bind(1, id).run();
      return c->changes() > 0;
    });
  }

  // ---- failed sign-ins ----

  Result<int> add_failure(const std::string& key, std::int64_t now_ms, std::int64_t window_ms) override {
    return guard([&] {
      auto c = borrow();
      // One statement, so failures arriving together are all counted. Both CASE expressions see
      // the row as it was before the update. With a window of 60000 started at 100000, a failure
      // at 159999 adds to the count, while one at 160000 starts again at 1 with a new window.
      auto s = c->prepare(
          "INSERT INTO login_failures(key, count, window_start_ms) VALUES(?1, 1, ?2) "
          "ON CONFLICT(key) DO UPDATE SET "
          "  count = CASE WHEN window_start_ms <= ?2 - ?3 THEN 1 ELSE count + 1 END, "
          "  window_start_ms = CASE WHEN window_start_ms <= ?2 - ?3 THEN ?2 ELSE window_start_ms END "
          "RETURNING count");
      s.bind(1, key).bind(2, now_ms).bind(3, window_ms);
      const int count = s.step() ? static_cast<int>(s.i64(0)) : 1;
      // Steps on to the end, where the statement's own commit takes place, so that a failing
      // commit is thrown; a mere reset would lose it.
      while (s.step()) {
      }
      return count;
    });
  }

  Result<int> failures(const std::string& key, std::int64_t now_ms, std::int64_t window_ms) override {
    return guard([&] {
      auto c = borrow();
      // The strict comparison matches add_failure: a window that would be restarted there already
      // counts as 0 here.
      auto s = c->prepare("SELECT count FROM login_failures WHERE key = ?1 AND window_start_ms > ?2 - ?3");
      s.bind(1, key).bind(2, now_ms).bind(3, window_ms);
      return s.step() ? static_cast<int>(s.i64(0)) : 0;
    });
  }

  Status clear_failures(const std::string& key) override {
    return guard([&] { borrow()->prepare("DELETE FROM login_failures WHERE key = ?1").bind(1, key).run(); });
  }

  // ---- usage ----

  Result<IngestCounts> ingest(std::int64_t user_id, const CollectorInfo& info,
                              const std::vector<UsageRecord>& records) override {
    return guard([&] {
      auto c = borrow();
      return in_transaction(*c, [&] {
        // Finds or creates the collector in one step. The conflict branch updates rather than
        // doing nothing because RETURNING gives no row for an insert that was skipped.
        auto up = c->prepare(
            "INSERT INTO collectors(user_id, ext_id, machine, tool, source) VALUES(?1, ?2, ?3, ?4, ?5) "
            "ON CONFLICT(user_id, ext_id) DO UPDATE SET machine = excluded.machine, tool = excluded.tool, "
            "source = excluded.source RETURNING id");
        up.bind(1, user_id).bind(2, info.id).bind(3, info.machine).bind(4, info.tool).bind(5, info.source);
        if (!up.step()) throw DbError{"database: no collector key"};
        const std::int64_t collector = up.i64(0);
        while (up.step()) {
        }

        // Both statements stay prepared for the whole batch and are reset between records.
        auto old = c->prepare(
            "SELECT ts_ms, model, repository, input, output, cache_write, cache_read, reasoning, cost "
            "FROM records WHERE collector = ?1 AND rid = ?2");
        auto put = c->prepare(
            "INSERT OR REPLACE INTO records(collector, rid, ts_ms, model, repository, input, output, "
            "cache_write, cache_read, reasoning, cost) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
        Deltas deltas;
        IngestCounts counts;
        for (const UsageRecord& r : records) {
          // Looks in the table rather than in a copy taken beforehand, so an id that occurs twice
          // in one batch meets its own first version and is counted as unchanged or replaced, not
          // added twice.
          old.bind(1, collector).bind(2, r.id);
          if (old.step()) {
            UsageRecord was;
            was.ts_ms = old.i64(0);
            was.model = old.text(1);
            was.repository = old.text(2);
            was.input = old.u64(3);
            was.output = old.u64(4);
            was.cache_write = old.u64(5);
            was.cache_read = old.u64(6);
            was.reasoning = old.u64(7);
            was.cost = old.f64(8);
            // Needed before the next bind, and only possible now that the texts have been copied
            // out of the row.
            old.reset();
            // Sending the same record again costs no write. Exact comparison of the cost works
            // because SQLite stores a double as it is.
            if (std::tie(was.ts_ms, was.model, was.repository, was.input, was.output, was.cache_write,
                         was.cache_read, was.reasoning, was.cost) ==
                std::tie(r.ts_ms, r.model, r.repository, r.input, r.output, r.cache_write, r.cache_read,
                         r.reasoning, r.cost)) {
              ++counts.unchanged;
              continue;
            }
            // Takes the old version out under its own hour, model and repository, which may differ
            // from the new ones; the new version is added below.
            deltas.add(was, -1);
            ++counts.replaced;
          } else {
            old.reset();
            ++counts.added;
          }
          put.bind(1, collector)
              .bind(2, r.id)
              .bind(3, r.ts_ms)
              .bind(4, r.model)
              .bind(5, r.repository)
              .bind(6, as_i64(r.input))
              .bind(7, as_i64(r.output))
              .bind(8, as_i64(r.cache_write))
              .bind(9, as_i64(r.cache_read))
              .bind(10, as_i64(r.reasoning))
              .bind(11, r.cost)
              .run();
          deltas.add(r, +1);
        }
        // Last, when each sum row needs a single write with its net change; still inside the
        // transaction, so records and sums appear together.
        apply(*c, user_id, collector, deltas);
        return counts;
      });
    });
  }

  Result<std::vector<CollectorRow>> collectors(std::int64_t user_id) override {
    return guard([&] {
      auto c = borrow();
      auto s = c->prepare("SELECT id, ext_id, machine, tool, source FROM collectors WHERE user_id = ?1 ORDER BY id");
      s.bind(1, user_id);
      std::vector<CollectorRow> out;
      while (s.step()) out.push_back(CollectorRow{s.i64(0), {s.text(1), s.text(2), s.text(3), s.text(4)}});
      return out;
    });
  }

  Result<std::vector<HourTotal>> hour_totals(std::int64_t user_id, const HourRange& range) override {
    return guard([&] {
      auto c = borrow();
      // Rows whose sum has dropped to zero, after a record moved to another hour, stay in the
      // table and are skipped here. Hours without tokens are thus missing from the result, which
      // has no set order.
      auto s = c->prepare(
          "SELECT collector, hour, tokens, cost FROM hour_totals "
          "WHERE user_id = ?1 AND hour >= ?2 AND hour < ?3 AND (?4 IS NULL OR collector = ?4) AND tokens > 0");
      s.bind(1, user_id).bind(2, range.from).bind(3, range.to).bind(4, range.collector);
      std::vector<HourTotal> out;
      while (s.step()) out.push_back(HourTotal{s.i64(0), s.i64(1), s.u64(2), s.f64(3)});
      return out;
    });
  }

  Result<std::vector<KeyedTotal>> model_totals(std::int64_t user_id, const HourRange& range) override {
    // No lease is taken here because keyed_totals borrows for itself.
    return guard([&] { return keyed_totals(user_id, range, kModelQueries); });
  }

  Result<std::vector<KeyedTotal>> repo_totals(std::int64_t user_id, const HourRange& range) override {
    return guard([&] { return keyed_totals(user_id, range, kRepoQueries); });
  }

  Result<std::vector<RecordSlice>> records_in_hour(std::int64_t user_id, std::int64_t hour,
                                                   std::optional<std::int64_t> collector) override {
    return guard([&] {
      auto c = borrow();
      // Records carry no user, so ownership is checked through the collectors table; a collector
      // of another user gives no rows.
      auto s = c->prepare(
          "SELECT r.collector, r.ts_ms, r.model, r.repository, "
          "r.input + r.output + r.cache_write + r.cache_read, r.cost "
          "FROM collectors k JOIN records r ON r.collector = k.id "
          "WHERE k.user_id = ?1 AND (?4 IS NULL OR k.id = ?4) AND r.ts_ms >= ?2 AND r.ts_ms < ?3");
      // The hour is half open: hour 2 covers 7200000 up to but not including 10800000, so a record
      // on the boundary belongs to one hour only.
      s.bind(1, user_id).bind(2, hour * kHourMs).bind(3, (hour + 1) * kHourMs).bind(4, collector);
      std::vector<RecordSlice> out;
      while (s.step()) out.push_back(RecordSlice{s.i64(0), s.i64(1), s.text(2), s.text(3), s.u64(4), s.f64(5)});
      return out;
    });
  }

  Status rebuild_sums(const std::function<void(UsageRecord&)>& reprice) override {
    return guard([&] {
      auto c = borrow();
      in_transaction(*c, [&] {
        // Emptied first because apply adds to what is there. The transaction hides the empty
        // tables from readers until the new sums are in, and brings the old ones back on failure.
        for (const char* table : {"hour_totals", "hour_models", "hour_repos", "day_models", "day_repos"})
          c->exec(std::string("DELETE FROM ") + table);
        // New models and costs wait here until the scan is over, since SQLite leaves open what a
        // SELECT sees of rows changed under it. It holds one entry for each record, so memory
        // grows with the table.
        std::vector<std::tuple<std::int64_t, std::string, std::string, double>> priced;
        {
          auto s = c->prepare(
              "SELECT k.user_id, r.collector, r.rid, r.ts_ms, r.model, r.repository, r.input, r.output, "
              "r.cache_write, r.cache_read, r.reasoning FROM records r JOIN collectors k ON k.id = r.collector "
              "ORDER BY r.collector");
          // The rows are sorted by collector, so only one collector's changes are held at a time.
          // SQLite hands out ids from 1, which leaves -1 free to mean that no row has been read.
          std::int64_t user = -1, collector = -1;
          Deltas deltas;
          while (s.step()) {
            if (s.i64(1) != collector) {
              // The scan is still open while this writes, which is fine because apply touches only
              // the sum tables and the scan reads only records and collectors.
              if (collector >= 0) apply(*c, user, collector, deltas);
              deltas = Deltas();
              user = s.i64(0);
              collector = s.i64(1);
            }
            UsageRecord r;
            r.id = s.text(2);
            r.ts_ms = s.i64(3);
            r.model = s.text(4);
            r.repository = s.text(5);
            r.input = s.u64(6);
            r.output = s.u64(7);
            r.cache_write = s.u64(8);
            r.cache_read = s.u64(9);
            r.reasoning = s.u64(10);
            // The stored cost is not loaded, so the callback must set it; it may change the model
            // too. Other changes would reach the sums but not the records. It runs while the write
            // lock is held, so it must not write through this store: that would wait for the lock
            // until the timeout.
            reprice(r);
            priced.emplace_back(collector, r.id, r.model, r.cost);
            deltas.add(r, +1);
          }
          // The last collector has no following row to trigger its write. With no records at all
          // the id is still -1 and nothing is written.
          if (collector >= 0) apply(*c, user, collector, deltas);
        }
        auto put = c->prepare("UPDATE records SET model = ?3, cost = ?4 WHERE collector = ?1 AND rid = ?2");
        for (const auto& [k, rid, model, cost] : priced) put.bind(1, k).bind(2, rid).bind(3, model).bind(4, cost).run();
      });
    });
  }

  Result<std::string> setting(const std::string& key) override {
    return guard([&] {
      auto c = borrow();
      // A key that was never set gives an empty text, not an error.
      auto s = c->prepare("SELECT value FROM settings WHERE key = ?1");
      s.bind(1, key);
      return s.step() ? s.text(0) : std::string();
    });
  }

  Status set_setting(const std::string& key, const std::string& value) override {
    return guard([&] {
      borrow()
          ->prepare("INSERT INTO settings(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value")
          .bind(1, key)
          .bind(2, value)
          .run();
    });
  }

 private:
  // Whole UTC days inside the range come from the day sums, the hours at
  // either end from the hour sums.
  std::vector<KeyedTotal> keyed_totals(std::int64_t user_id, const HourRange& range, const KeyedQueries& q) {
    auto c = borrow();
    // Merges rows for the same key and collector from the up to three queries below, and puts the
    // result in order of key, then collector.
    std::map<std::pair<std::string, std::int64_t>, std::uint64_t> sums;
    auto run = [&](const char* sql, std::int64_t from, std::int64_t to) {
      // Skips the query for an empty piece, such as the edges of a range that starts and ends at
      // midnight.
      if (from >= to) return;
      auto s = c->prepare(sql);
      s.bind(1, user_id).bind(2, from).bind(3, to).bind(4, range.collector);
      while (s.step()) sums[{s.text(0), s.i64(1)}] += s.u64(2);
    };
    // Rounds the start up and the end down to whole days. Hours 30 to 100 give first_day 53 / 24 =
    // 2 and end_day 100 / 24 = 4, so hours 30 to 47, days 2 and 3, and hours 96 to 99 are read.
    const std::int64_t first_day = floor_div(range.from + kHoursPerDay - 1, kHoursPerDay);
    const std::int64_t end_day = floor_div(range.to, kHoursPerDay);
    if (first_day < end_day) {
      run(q.hours, range.from, first_day * kHoursPerDay);
      run(q.days, first_day, end_day);
      run(q.hours, end_day * kHoursPerDay, range.to);
    } else {
      // No whole day fits: for hours 30 to 60 both bounds are day 2, and the hour sums alone cover
      // the range.
      run(q.hours, range.from, range.to);
    }
    std::vector<KeyedTotal> out;
    // Drops keys whose records have all moved elsewhere, leaving a sum of zero.
    for (const auto& [k, tokens] : sums)
      if (tokens > 0) out.push_back(KeyedTotal{k.first, k.second, tokens});
    return out;
  }

  // A connection for the caller's use; back in the pool when dropped.
  class Lease {
   public:
    Lease(SqliteStore* owner, std::unique_ptr<Connection> c) : owner_(owner), c_(std::move(c)) {}
    // Moving empties the source's pointer, so only the final holder gives the connection back.
    Lease(Lease&&) = default;
    ~Lease() {
      if (c_) owner_->give_back(std::move(c_));
    }
    Connection* operator->() const { return c_.get(); }
    Connection& operator*() const { return *c_; }

   private:
    SqliteStore* owner_;
    std::unique_ptr<Connection> c_;
  };

  Lease borrow() {
    std::unique_lock lock(mu_);
    // Waits without a time limit; the condition is checked again on waking, as another caller may
    // have taken the connection first.
    ready_.wait(lock, [&] { return !pool_.empty(); });
    // Takes the one returned last, whose statements and pages are the likeliest to be still
    // cached.
    auto c = std::move(pool_.back());
    pool_.pop_back();
    return Lease(this, std::move(c));
  }

  void give_back(std::unique_ptr<Connection> c) {
    {
      std::lock_guard lock(mu_);
      pool_.push_back(std::move(c));
    }
    // One connection came back, so one waiter is enough. Notifying after the lock is released
    // spares that thread from waking only to wait for the mutex.
    ready_.notify_one();
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<std::unique_ptr<Connection>> pool_;
};

std::unique_ptr<Connection> connect(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Wrapped before the result is checked, because SQLite usually hands out a handle even when
  // opening fails, and it must still be closed.
  auto c = std::make_unique<Connection>(db);
  if (rc != SQLITE_OK) throw DbError{"cannot open " + file.string() + ": " + sqlite3_errmsg(db)};
  sqlite3_busy_timeout(db, 10'000);
  sqlite3_extended_result_codes(db, 1);
  // NORMAL is durable across a crash of this process under WAL; only a power
  // loss may take the last commits, which collectors send again.
  c->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON; "
          "PRAGMA cache_size = -8000; PRAGMA temp_store = MEMORY");
  return c;
}

void migrate(Connection& c) {
  // The version is read under the write lock, so of two processes starting together the second
  // waits, then finds the new version and runs no step. If a step fails, the schema and the
  // version both stay as they were.
  in_transaction(c, [&] {
    std::int64_t version = 0;
    {
      // The inner block resets this statement before the schema changes. A new database reports
      // version 0.
      auto s = c.prepare("PRAGMA user_version");
      if (s.step()) version = s.i64(0);
    }
    // A schema from a newer program is refused before anything is changed.
    if (version > kSchemaVersion)
      throw DbError{"the database has schema version " + std::to_string(version) + "; this program knows up to " +
                    std::to_string(kSchemaVersion) + " (use a newer brindlewick-service)"};
    // Starts at the stored version: a new file at 0 runs step 0 and becomes version 1, while a
    // file at 1 runs nothing.
    for (auto v = version; v < kSchemaVersion; ++v) c.exec(kMigrations[v]);
    c.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
  });
}

}  // namespace

Result<std::unique_ptr<Store>> open_sqlite_store(const std::filesystem::path& file) {
  // A bare file name has no parent, and there is no directory to make.
  if (file.has_parent_path())
    if (auto made = make_directories(file.parent_path()); !made) return fail(made.error());
  return guard([&] {
    std::vector<std::unique_ptr<Connection>> pool;
    for (std::size_t i = 0; i < kConnections; ++i) {
      pool.push_back(connect(file));
      // Only the first connection migrates, and before the others are opened, so they start on the
      // finished schema. If anything throws, the vector closes the connections opened so far.
      if (i == 0) migrate(*pool.back());
    }
    return std::unique_ptr<Store>(std::make_unique<SqliteStore>(std::move(pool)));
  });
}

}  // namespace brindlewick::service
