#include "core/sqlite_db.h"

#include <sqlite3.h>

#include <unordered_map>

namespace brindlewick::service::sql {
namespace {

[[noreturn]] void raise(sqlite3* db) {
  const int code = sqlite3_extended_errcode(db);
  throw Error{std::string("database: ") + sqlite3_errmsg(db), code == SQLITE_BUSY || code == SQLITE_LOCKED,
              code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY};
}

// The statements are written with $1, $2, ...: numbered the same way in
// SQLite as ?1, ?2, ...
std::string numbered(const char* sql) {
  std::string out(sql);
  for (auto& c : out)
    if (c == '$') c = '?';
  return out;
}

class SqliteStatement final : public Statement {
 public:
  SqliteStatement(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  ~SqliteStatement() override { sqlite3_finalize(s_); }

  void bind(int i, std::int64_t v) override { sqlite3_bind_int64(s_, i, v); }
  void bind(int i, double v) override { sqlite3_bind_double(s_, i, v); }
  void bind(int i, const std::string& v) override {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void bind_null(int i) override { sqlite3_bind_null(s_, i); }
  bool step() override {
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    raise(db_);
  }
  std::int64_t i64(int c) const override { return sqlite3_column_int64(s_, c); }
  double f64(int c) const override { return sqlite3_column_double(s_, c); }
  std::string text(int c) const override {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, c));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, c))) : std::string();
  }
  void reset() override {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_;
};

class SqliteConnection final : public Connection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  ~SqliteConnection() override {
    cache_.clear();
    sqlite3_close(db_);
  }

  Statement& prepare(const char* sql) override {
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
      sqlite3_stmt* s = nullptr;
      const std::string text = numbered(sql);
      if (sqlite3_prepare_v3(db_, text.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) raise(db_);
      it = cache_.emplace(sql, std::make_unique<SqliteStatement>(db_, s)).first;
    }
    return *it->second;
  }

  void exec(const std::string& sql) override {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = std::string("database: ") + (message ? message : sqlite3_errmsg(db_));
      sqlite3_free(message);
      throw Error{text, sqlite3_errcode(db_) == SQLITE_BUSY};
    }
  }

  // IMMEDIATE takes the write lock at once, so two writers never deadlock
  // upgrading from a read.
  void begin() override { exec("BEGIN IMMEDIATE"); }
  void commit() override { exec("COMMIT"); }
  void rollback() noexcept override { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }
  bool broken() const override { return false; }
  void reconnect() override {}
  void release_memory() override { sqlite3_db_release_memory(db_); }

 private:
  sqlite3* db_;
  std::unordered_map<const char*, std::unique_ptr<SqliteStatement>> cache_;
};

void record_key_function(sqlite3_context* context, int, sqlite3_value** args) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(args[0]));
  sqlite3_result_int64(context, record_key(std::string_view(text ? text : "", text ? size : 0)));
}

}  // namespace

std::int64_t record_key(std::string_view rid) {
  std::uint64_t h = 14695981039346656037ULL;
  for (const char c : rid) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return static_cast<std::int64_t>(h);
}

std::unique_ptr<Connection> open_sqlite(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  auto c = std::make_unique<SqliteConnection>(db);
  if (rc != SQLITE_OK) throw Error{"cannot open " + file.string() + ": " + sqlite3_errmsg(db)};
  sqlite3_busy_timeout(db, 10'000);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_create_function(db, "record_key", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                          record_key_function, nullptr, nullptr);
  // NORMAL is durable across a crash of this process under WAL; only a power
  // loss may take the last commits, which collectors send again.
  c->exec(
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON; "
      "PRAGMA cache_size = -8000; PRAGMA temp_store = MEMORY");
  // Ingest writes its records' id-index leaves all over the file, and the
  // same leaves again a few batches later. A WAL of up to 64 MiB between
  // checkpoints writes each such page back once instead of every 4 MiB, and
  // syncs a sixteenth as often; the file is cut back to that size after.
  c->exec("PRAGMA wal_autocheckpoint = 16384; PRAGMA journal_size_limit = 67108864");
  return c;
}

}  // namespace brindlewick::service::sql
