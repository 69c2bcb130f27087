// The store on an SQL engine: every operation of Store as statements, and
// the group commit of batches of records. The statements are written once,
// for both SQLite and PostgreSQL: parameters as $1, $2, ..., casts where
// PostgreSQL cannot infer a type, upserts with their conflict target named.
// The schema (sql_schema.cpp), the connections (sql_pool.cpp) and the sums
// (sql_sums.cpp) live beside it.
#include "core/sql_store.h"
#include "base/json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "base/file_io.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "core/pg_db.h"
#include "core/sql_pool.h"
#include "core/sql_schema.h"
#include "core/sql_sums.h"
#include "core/sqlite_db.h"

namespace brindlewick::service {
namespace {

using sql::add_to_sums;
using sql::Connection;
using sql::ConnectionPool;
using sql::Deltas;
using sql::in_transaction;
using sql::Query;
using sql::SumKey;

std::int64_t kind_code(SessionKind kind) { return kind == SessionKind::kDevice ? 1 : 0; }
std::int64_t as_i64(std::uint64_t v) { return static_cast<std::int64_t>(v); }

UserRow read_user(const Query& s) { return UserRow{s.i64(0), s.text(1), s.text(2), s.text(3), s.text(4), s.i64(5)}; }

SessionRow read_session(const Query& s) {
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

UploadTokenRow read_upload_token(const Query& s) {
  return UploadTokenRow{s.i64(0), s.i64(1), s.text(2), s.text(3), s.i64(4), s.i64(5), s.i64(6) != 0, s.text(7)};
}

using Connect = std::function<std::unique_ptr<Connection>()>;

class SqlStore final : public Store {
 private:
  template <class T>
  struct is_result : std::false_type {};
  template <class T>
  struct is_result<Result<T>> : std::true_type {};

  // Runs `body` on a connection; the engine's errors become the error text.
  // `retry`: the operation may safely run again after a transient failure,
  // which it then does with growing pauses for about ten seconds.
  template <class F>
  auto attempt(bool retry, F&& body, bool ingest = false) {
    using R = decltype(body(std::declval<Connection&>()));
    using Out = std::conditional_t<is_result<R>::value, R, Result<R>>;
    for (int tries = 0;; ++tries) {
      try {
        auto lease = pool_.borrow(ingest);
        if ((*lease).broken()) (*lease).reconnect();
        if constexpr (std::is_void_v<R>) {
          body(*lease);
          if (ingest) full_since_ms_.store(0);
          return Out{};
        } else {
          Out out(body(*lease));
          if (ingest && out) full_since_ms_.store(0);
          return out;
        }
      } catch (const sql::Error& e) {
        if (e.full) full_since_ms_.store(steady_ms());
        if (e.transient && retry && tries < 9) {
          std::this_thread::sleep_for(std::chrono::milliseconds(std::min(50 << tries, 2000)));
          continue;
        }
        return Out(std::unexpected(e.transient ? "database unavailable: " + e.text : e.text));
      }
    }
  }
  template <class F>
  auto again(F&& body) {
    return attempt(true, std::forward<F>(body));
  }
  template <class F>
  auto once(F&& body) {
    return attempt(false, std::forward<F>(body));
  }

  static bool same_figures(const UsageRecord& a, const UsageRecord& b) {
    const auto figures = [](const UsageRecord& r) {
      return std::tie(r.ts_ms, r.model, r.repository, r.input, r.output, r.cache_write, r.cache_read, r.reasoning,
                      r.cache_write_1h, r.web_searches);
    };
    return figures(a) == figures(b) && std::abs(a.cost - b.cost) < 1e-12;
  }

  static UsageRecord read_record(const Query& q, int first) {
    UsageRecord r;
    r.ts_ms = q.i64(first);
    r.model = q.text(first + 1);
    r.repository = q.text(first + 2);
    r.input = q.u64(first + 3);
    r.output = q.u64(first + 4);
    r.cache_write = q.u64(first + 5);
    r.cache_read = q.u64(first + 6);
    r.reasoning = q.u64(first + 7);
    r.cost = q.f64(first + 8);
    r.cache_write_1h = q.optional_u64(first + 9);
    r.web_searches = q.u64(first + 10);
    return r;
  }

  // What is stored of the batch's records, by id, asked once for the whole
  // batch (a server across a socket; SQLite looks up in add_new_records).
  std::unordered_map<std::string, UsageRecord> stored_records(Connection& c, std::int64_t collector,
                                                              const std::vector<const UsageRecord*>& batch) const {
    std::unordered_map<std::string, UsageRecord> out;
    // A text array literal, every element quoted: = ANY over it is looked
    // up in the primary key, where a set from JSON made the planner scan.
    std::string ids = "{";
    for (const UsageRecord* r : batch) {
      if (ids.size() > 1) ids += ',';
      ids += '"';
      for (char ch : r->id) {
        if (ch == '"' || ch == '\\') ids += '\\';
        ids += ch;
      }
      ids += '"';
    }
    ids += '}';
    Query q(
        c.prepare("SELECT rid, ts_ms, model, repository, input, output, cache_write, cache_read, reasoning, cost, "
                  "cache_write_1h, web_searches FROM records WHERE collector = $1 AND rid = ANY(CAST($2 AS TEXT[]))"));
    q.bind(1, collector).bind(2, ids);
    while (q.step()) out.emplace(q.text(0), read_record(q, 1));
    return out;
  }

  // The parameters of an insert into records, in its column order.
  static Query& bind_record(Query& q, std::int64_t collector, const UsageRecord& r) {
    return q.bind(1, collector)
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
        .bind(12, r.cache_write_1h ? std::optional(as_i64(*r.cache_write_1h)) : std::nullopt)
        .bind(13, as_i64(r.web_searches));
  }

  // Inserts the records not yet stored, counting them; leaves the others in
  // `batch` and returns what is stored of them. The id key is no unique one
  // (two ids may share it): each record is looked for first, inside the
  // write transaction that inserts it.
  std::unordered_map<std::string, UsageRecord> add_new_records(Connection& c, std::int64_t collector,
                                                               std::vector<const UsageRecord*>& batch, Deltas& deltas,
                                                               IngestCounts& counts) const {
    Query seen(
        c.prepare("SELECT ts_ms, model, repository, input, output, cache_write, cache_read, reasoning, cost, "
                  "cache_write_1h, web_searches FROM records WHERE collector = $1 AND rid_key = $2 AND rid = $3"));
    Query add(c.prepare(
        "INSERT INTO records(collector, rid, ts_ms, model, repository, input, output, cache_write, cache_read, "
        "reasoning, cost, cache_write_1h, web_searches, rid_key) "
        "VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)"));
    std::unordered_map<std::string, UsageRecord> stored;
    std::erase_if(batch, [&](const UsageRecord* r) {
      const std::int64_t key = sql::record_key(r->id);
      seen.bind(1, collector).bind(2, key).bind(3, r->id);
      if (seen.step()) {
        stored.emplace(r->id, read_record(seen, 0));
        seen.reset();
        return false;
      }
      seen.reset();
      bind_record(add, collector, *r).bind(14, key).run();
      ++counts.added;
      deltas.add(*r, +1);
      return true;
    });
    return stored;
  }

  void put_records(Connection& c, std::int64_t collector, const std::vector<const UsageRecord*>& rows) const {
    if (rows.empty()) return;
    if (set_based_) {
      Json all = Json::array();
      for (const UsageRecord* r : rows)
        all.push_back(Json::array({r->id, r->ts_ms, r->model, r->repository, r->input, r->output, r->cache_write,
                                   r->cache_read, r->reasoning, r->cost,
                                   r->cache_write_1h ? Json(*r->cache_write_1h) : Json(nullptr), r->web_searches}));
      // A JSON null (a split unknown) comes out of ->> as SQL NULL.
      Query(c.prepare("INSERT INTO records(collector, rid, ts_ms, model, repository, input, output, cache_write, "
                      "cache_read, reasoning, cost, cache_write_1h, web_searches) "
                      "SELECT $1, r->>0, (r->>1)::bigint, r->>2, r->>3, (r->>4)::bigint, (r->>5)::bigint, "
                      "(r->>6)::bigint, (r->>7)::bigint, (r->>8)::bigint, (r->>9)::double precision, "
                      "(r->>10)::bigint, (r->>11)::bigint "
                      "FROM jsonb_array_elements(CAST($2 AS JSONB)) AS r "
                      "ON CONFLICT (collector, rid) DO UPDATE SET ts_ms = excluded.ts_ms, model = excluded.model, "
                      "repository = excluded.repository, input = excluded.input, output = excluded.output, "
                      "cache_write = excluded.cache_write, cache_read = excluded.cache_read, "
                      "reasoning = excluded.reasoning, cost = excluded.cost, "
                      "cache_write_1h = excluded.cache_write_1h, web_searches = excluded.web_searches"))
          .bind(1, collector)
          .bind(2, all.dump(-1, ' ', false, Json::error_handler_t::replace))
          .run();
      return;
    }
    // Each of them is stored already (see add_new_records).
    Query put(
        c.prepare("UPDATE records SET ts_ms = $3, model = $4, repository = $5, input = $6, output = $7, "
                  "cache_write = $8, cache_read = $9, reasoning = $10, cost = $11, cache_write_1h = $12, "
                  "web_searches = $13 WHERE collector = $1 AND rid_key = $14 AND rid = $2 RETURNING 1"));
    for (const UsageRecord* r : rows)
      if (!bind_record(put, collector, *r).bind(14, sql::record_key(r->id)).run())
        throw sql::Error{"database: record " + r->id + " vanished while it was stored"};
  }

 public:
  // `folder`: where the database file lives, for the free space health()
  // reports; empty for a server's database.
  SqlStore(std::vector<std::unique_ptr<Connection>> pool, std::unique_ptr<Connection> ingest_lane, bool set_based,
           std::filesystem::path folder)
      : pool_(std::move(pool), std::move(ingest_lane)), set_based_(set_based), folder_(std::move(folder)) {}

  // ---- users ----

  Result<std::int64_t> add_user(const std::string& name, const std::string& password_hash,
                                std::int64_t now_ms) override {
    return once([&](Connection& c) -> Result<std::int64_t> {
      try {
        Query s(c.prepare("INSERT INTO users(name, password_hash, created_ms) VALUES($1, $2, $3) RETURNING id"));
        s.bind(1, name).bind(2, password_hash).bind(3, now_ms).step();
        return s.i64(0);
      } catch (const sql::Error& e) {
        if (e.unique) return fail("user " + name + " exists");
        throw;
      }
    });
  }

  Result<std::optional<UserRow>> user_by_name(const std::string& name) override {
    // No such name can have been stored, and PostgreSQL would cut it at a
    // NUL ("ada\0x" finding ada) or fail on bytes that are not UTF-8.
    if (text_fault(name)) return std::optional<UserRow>();
    return again([&](Connection& c) -> std::optional<UserRow> {
      Query s(c.prepare("SELECT id, name, password_hash, locale, timezone, created_ms FROM users WHERE name = $1"));
      s.bind(1, name);
      if (s.step()) return read_user(s);
      return std::nullopt;
    });
  }

  Result<std::optional<UserRow>> user_by_id(std::int64_t id) override {
    return again([&](Connection& c) -> std::optional<UserRow> {
      Query s(c.prepare("SELECT id, name, password_hash, locale, timezone, created_ms FROM users WHERE id = $1"));
      s.bind(1, id);
      if (s.step()) return read_user(s);
      return std::nullopt;
    });
  }

  Result<std::vector<UserRow>> users() override {
    return again([&](Connection& c) {
      Query s(c.prepare("SELECT id, name, password_hash, locale, timezone, created_ms FROM users ORDER BY name"));
      std::vector<UserRow> out;
      while (s.step()) out.push_back(read_user(s));
      return out;
    });
  }

  Status set_locale(std::int64_t user_id, const std::string& locale) override {
    return again([&](Connection& c) {
      Query(c.prepare("UPDATE users SET locale = $2 WHERE id = $1")).bind(1, user_id).bind(2, locale).run();
    });
  }

  Status set_timezone(std::int64_t user_id, const std::string& timezone) override {
    return again([&](Connection& c) {
      Query(c.prepare("UPDATE users SET timezone = $2 WHERE id = $1")).bind(1, user_id).bind(2, timezone).run();
    });
  }

  Result<bool> set_password(std::int64_t user_id, const std::string& password_hash) override {
    return again([&](Connection& c) {
      return in_transaction(c, [&] {
        const bool found = Query(c.prepare("UPDATE users SET password_hash = $2 WHERE id = $1 RETURNING id"))
                               .bind(1, user_id)
                               .bind(2, password_hash)
                               .run();
        Query(c.prepare("UPDATE sessions SET revoked = 1 WHERE user_id = $1 AND kind = 0")).bind(1, user_id).run();
        return found;
      });
    });
  }

  Result<bool> remove_user(std::int64_t user_id) override {
    return again([&](Connection& c) {
      return in_transaction(c, [&] {
        // Records hang off collectors, tokens off sessions: children first.
        static const char* const kChildren[] = {
            "DELETE FROM records WHERE collector IN (SELECT id FROM collectors WHERE user_id = $1)",
            ("DELETE FROM access_tokens WHERE user_id = $1 "
             "OR session_id IN (SELECT id FROM sessions WHERE user_id = $1)"),
            "DELETE FROM hour_totals WHERE user_id = $1",
            "DELETE FROM hour_models WHERE user_id = $1",
            "DELETE FROM hour_repos WHERE user_id = $1",
            "DELETE FROM day_models WHERE user_id = $1",
            "DELETE FROM day_repos WHERE user_id = $1",
            "DELETE FROM collectors WHERE user_id = $1",
            "DELETE FROM sessions WHERE user_id = $1",
            "DELETE FROM upload_tokens WHERE user_id = $1",
        };
        for (const char* sql : kChildren) Query(c.prepare(sql)).bind(1, user_id).run();
        return Query(c.prepare("DELETE FROM users WHERE id = $1 RETURNING id")).bind(1, user_id).run();
      });
    });
  }

  // ---- sessions ----

  Result<std::int64_t> add_session(const SessionRow& r, const std::string& hash) override {
    return once([&](Connection& c) {
      Query s(
          c.prepare("INSERT INTO sessions(user_id, kind, hash, label, created_ms, last_used_ms, expires_ms) "
                    "VALUES($1, $2, $3, $4, $5, $6, $7) RETURNING id"));
      s.bind(1, r.user_id)
          .bind(2, kind_code(r.kind))
          .bind(3, hash)
          .bind(4, r.label)
          .bind(5, r.created_ms)
          .bind(6, r.last_used_ms)
          .bind(7, r.expires_ms)
          .step();
      return s.i64(0);
    });
  }

  Result<std::optional<SessionRow>> live_session(SessionKind kind, const std::string& hash, std::int64_t now_ms,
                                                 std::int64_t used_since_ms) override {
    return again([&](Connection& c) -> std::optional<SessionRow> {
      Query s(
          c.prepare("SELECT id, user_id, kind, label, created_ms, last_used_ms, expires_ms, revoked FROM sessions "
                    "WHERE hash = $1 AND kind = $2 AND revoked = 0 AND (expires_ms = 0 OR expires_ms > $3) "
                    "AND last_used_ms >= $4"));
      s.bind(1, hash).bind(2, kind_code(kind)).bind(3, now_ms).bind(4, used_since_ms);
      if (s.step()) return read_session(s);
      return std::nullopt;
    });
  }

  Status touch_session(std::int64_t id, std::int64_t now_ms) override {
    return again([&](Connection& c) {
      Query(c.prepare("UPDATE sessions SET last_used_ms = $2 WHERE id = $1")).bind(1, id).bind(2, now_ms).run();
    });
  }

  Result<bool> revoke_session(std::int64_t id, std::optional<std::int64_t> user_id) override {
    return again([&](Connection& c) {
      return in_transaction(c, [&] {
        const bool found = Query(c.prepare("UPDATE sessions SET revoked = 1 WHERE id = $1 AND kind = 1 AND "
                                           "(CAST($2 AS BIGINT) IS NULL OR user_id = $2) RETURNING id"))
                               .bind(1, id)
                               .bind(2, user_id)
                               .run();
        // Another user's device keeps its tokens.
        if (found) Query(c.prepare("DELETE FROM access_tokens WHERE session_id = $1")).bind(1, id).run();
        return found;
      });
    });
  }

  Status end_session(SessionKind kind, const std::string& hash) override {
    return again([&](Connection& c) {
      Query(c.prepare("UPDATE sessions SET revoked = 1 WHERE hash = $1 AND kind = $2"))
          .bind(1, hash)
          .bind(2, kind_code(kind))
          .run();
    });
  }

  Result<std::vector<std::pair<SessionRow, std::string>>> devices(std::optional<std::int64_t> user_id) override {
    return again([&](Connection& c) {
      Query s(c.prepare(
          "SELECT s.id, s.user_id, s.kind, s.label, s.created_ms, s.last_used_ms, s.expires_ms, s.revoked, u.name "
          "FROM sessions s JOIN users u ON u.id = s.user_id "
          "WHERE s.kind = 1 AND (CAST($1 AS BIGINT) IS NULL OR s.user_id = $1) ORDER BY s.id"));
      s.bind(1, user_id);
      std::vector<std::pair<SessionRow, std::string>> out;
      while (s.step()) out.emplace_back(read_session(s), s.text(8));
      return out;
    });
  }

  // ---- access tokens ----

  Status add_access(const std::string& hash, const AccessRow& a, std::int64_t now_ms) override {
    return once([&](Connection& c) {
      in_transaction(c, [&] {
        Query(c.prepare("DELETE FROM access_tokens WHERE expires_ms <= $1")).bind(1, now_ms).run();
        Query(c.prepare("INSERT INTO access_tokens(hash, user_id, session_id, expires_ms) VALUES($1, $2, $3, $4)"))
            .bind(1, hash)
            .bind(2, a.user_id)
            .bind(3, a.session_id)
            .bind(4, a.expires_ms)
            .run();
      });
    });
  }

  Result<std::optional<AccessRow>> live_access(const std::string& hash, std::int64_t now_ms,
                                               std::int64_t used_since_ms) override {
    return again([&](Connection& c) -> std::optional<AccessRow> {
      Query s(
          c.prepare("SELECT a.user_id, a.session_id, a.expires_ms FROM access_tokens a "
                    "JOIN sessions s ON s.id = a.session_id "
                    "WHERE a.hash = $1 AND a.expires_ms > $2 AND s.revoked = 0 AND s.last_used_ms >= $3"));
      s.bind(1, hash).bind(2, now_ms).bind(3, used_since_ms);
      if (s.step()) return AccessRow{s.i64(0), s.i64(1), s.i64(2)};
      return std::nullopt;
    });
  }

  // ---- upload tokens ----

  Result<std::int64_t> add_upload_token(std::int64_t user_id, const std::string& source, const std::string& hash,
                                        std::int64_t now_ms, const std::string& machine) override {
    return once([&](Connection& c) {
      Query s(
          c.prepare("INSERT INTO upload_tokens(user_id, source, hash, created_ms, machine) "
                    "VALUES($1, $2, $3, $4, $5) RETURNING id"));
      s.bind(1, user_id).bind(2, source).bind(3, hash).bind(4, now_ms).bind(5, machine).step();
      return s.i64(0);
    });
  }

  Result<std::optional<UploadTokenRow>> live_upload_token(const std::string& hash) override {
    return again([&](Connection& c) -> std::optional<UploadTokenRow> {
      Query s(
          c.prepare("SELECT t.id, t.user_id, u.name, t.source, t.created_ms, t.last_used_ms, t.revoked, t.machine "
                    "FROM upload_tokens t JOIN users u ON u.id = t.user_id WHERE t.hash = $1 AND t.revoked = 0"));
      s.bind(1, hash);
      if (s.step()) return read_upload_token(s);
      return std::nullopt;
    });
  }

  Result<std::vector<UploadTokenRow>> upload_tokens(std::optional<std::int64_t> user_id) override {
    return again([&](Connection& c) {
      Query s(
          c.prepare("SELECT t.id, t.user_id, u.name, t.source, t.created_ms, t.last_used_ms, t.revoked, t.machine "
                    "FROM upload_tokens t JOIN users u ON u.id = t.user_id "
                    "WHERE CAST($1 AS BIGINT) IS NULL OR t.user_id = $1 ORDER BY t.id"));
      s.bind(1, user_id);
      std::vector<UploadTokenRow> out;
      while (s.step()) out.push_back(read_upload_token(s));
      return out;
    });
  }

  Result<bool> revoke_upload_token(std::int64_t id, std::optional<std::int64_t> user_id) override {
    return again([&](Connection& c) {
      return Query(c.prepare("UPDATE upload_tokens SET revoked = 1 WHERE id = $1 AND revoked = 0 AND "
                             "(CAST($2 AS BIGINT) IS NULL OR user_id = $2) RETURNING id"))
          .bind(1, id)
          .bind(2, user_id)
          .run();
    });
  }

  // ---- sign-in attempts ----

  // Not repeated after a cut-off commit: an attempt counted twice is safer
  // than one let through.
  Result<bool> take_attempt(const std::vector<std::pair<std::string, int>>& limits, std::int64_t now_ms,
                            std::int64_t window_ms) override {
    return once([&](Connection& c) {
      // The upsert holds each key's row until the commit, so concurrent
      // attempts on one key, from any process, are counted one after another
      // against the count the previous one left. Keys are taken in the
      // caller's order, the same for every attempt, so none wait in a circle.
      c.begin();
      try {
        for (const auto& [key, limit] : limits) {
          const bool counted =
              Query(c.prepare(
                        "INSERT INTO login_failures(key, count, window_start_ms) VALUES($1, 1, $2) "
                        "ON CONFLICT (key) DO UPDATE SET "
                        "  count = CASE WHEN login_failures.window_start_ms <= CAST($2 AS BIGINT) - CAST($3 AS BIGINT) "
                        "          THEN 1 ELSE login_failures.count + 1 END, "
                        "  window_start_ms = CASE WHEN login_failures.window_start_ms <= "
                        "          CAST($2 AS BIGINT) - CAST($3 AS BIGINT) "
                        "          THEN CAST($2 AS BIGINT) ELSE login_failures.window_start_ms END "
                        "WHERE login_failures.window_start_ms <= CAST($2 AS BIGINT) - CAST($3 AS BIGINT) "
                        "   OR login_failures.count < CAST($4 AS BIGINT) "
                        "RETURNING count"))
                  .bind(1, key)
                  .bind(2, now_ms)
                  .bind(3, window_ms)
                  .bind(4, std::int64_t{limit})
                  .run();
          if (!counted) {
            c.rollback();
            return false;
          }
        }
        c.commit();
        return true;
      } catch (...) {
        c.rollback();
        throw;
      }
    });
  }

  Status give_back_attempt(const std::string& key) override {
    return once([&](Connection& c) {
      Query(c.prepare("UPDATE login_failures SET count = count - 1 WHERE key = $1 AND count > 0")).bind(1, key).run();
    });
  }

  Status clear_attempts(const std::string& key) override {
    return again(
        [&](Connection& c) { Query(c.prepare("DELETE FROM login_failures WHERE key = $1")).bind(1, key).run(); });
  }

  // ---- device links ----

  Result<bool> use_link(const std::string& link, std::int64_t now_ms, std::int64_t keep_ms) override {
    return once([&](Connection& c) {
      return in_transaction(c, [&] {
        Query(c.prepare("DELETE FROM used_links WHERE used_ms <= $1")).bind(1, now_ms - keep_ms).run();
        // Of two approvals at once, the second waits for the first's row and
        // then finds it there.
        return Query(c.prepare("INSERT INTO used_links(link, used_ms) VALUES($1, $2) ON CONFLICT (link) DO NOTHING "
                               "RETURNING link"))
            .bind(1, link)
            .bind(2, now_ms)
            .run();
      });
    });
  }

  // ---- usage ----

  // Safe to repeat: a batch sent twice is stored once, so a batch whose
  // commit was cut off is simply sent again.
  Result<IngestCounts> ingest(std::int64_t user_id, const CollectorInfo& info,
                              const std::vector<UsageRecord>& records) override {
    if (pool_.has_lane()) return ingest_in_group(Batch{user_id, &info, &records, {}});
    return attempt(
        true, [&](Connection& c) { return in_transaction(c, [&] { return store_batch(c, user_id, info, records); }); },
        true);
  }

  Result<std::vector<CollectorRow>> collectors(std::int64_t user_id) override {
    return again([&](Connection& c) {
      Query s(c.prepare("SELECT id, ext_id, machine, tool, source FROM collectors WHERE user_id = $1 ORDER BY id"));
      s.bind(1, user_id);
      std::vector<CollectorRow> out;
      while (s.step()) out.push_back(CollectorRow{s.i64(0), {s.text(1), s.text(2), s.text(3), s.text(4)}});
      return out;
    });
  }

  Result<std::vector<HourTotal>> hour_totals(std::int64_t user_id, const HourRange& range) override {
    return again([&](Connection& c) {
      Query s(c.prepare(
          "SELECT collector, hour, tokens, cost FROM hour_totals WHERE user_id = $1 AND hour >= $2 AND hour < $3 "
          "AND (CAST($4 AS BIGINT) IS NULL OR collector = $4) AND tokens > 0"));
      s.bind(1, user_id).bind(2, range.from).bind(3, range.to).bind(4, range.collector);
      std::vector<HourTotal> out;
      while (s.step()) out.push_back(HourTotal{s.i64(0), s.i64(1), s.u64(2), s.f64(3)});
      return out;
    });
  }

  Result<std::vector<KeyedTotal>> model_totals(std::int64_t user_id, const HourRange& range) override {
    return again([&](Connection& c) { return sql::keyed_totals(c, user_id, range, SumKey::kModel); });
  }

  Result<std::vector<KeyedTotal>> repo_totals(std::int64_t user_id, const HourRange& range) override {
    return again([&](Connection& c) { return sql::keyed_totals(c, user_id, range, SumKey::kRepository); });
  }

// A user's records in [$2, $3), of collector $4 or of all.
#define BW_RECORDS_BETWEEN                                                                    \
  " FROM collectors k JOIN records r ON r.collector = k.id "                                  \
  "WHERE k.user_id = $1 AND (CAST($4 AS BIGINT) IS NULL OR k.id = $4) AND r.ts_ms >= $2 AND " \
  "r.ts_ms < $3"

  Result<std::pair<std::uint64_t, double>> usage_between(std::int64_t user_id, std::int64_t from_ms, std::int64_t to_ms,
                                                         std::optional<std::int64_t> collector) override {
    return again([&](Connection& c) {
      Query s(
          c.prepare("SELECT CAST(COALESCE(SUM(r.input + r.output + r.cache_write + r.cache_read), 0) AS BIGINT), "
                    "CAST(COALESCE(SUM(r.cost), 0) AS DOUBLE PRECISION)" BW_RECORDS_BETWEEN));
      s.bind(1, user_id).bind(2, from_ms).bind(3, to_ms).bind(4, collector);
      if (!s.step()) return std::pair<std::uint64_t, double>{0, 0};
      return std::pair{s.u64(0), s.f64(1)};
    });
  }

  Result<std::vector<RecordSlice>> records_between(std::int64_t user_id, std::int64_t from_ms, std::int64_t to_ms,
                                                   std::optional<std::int64_t> collector) override {
    return again([&](Connection& c) {
      Query s(
          c.prepare("SELECT r.collector, r.ts_ms, r.model, r.repository, "
                    "r.input + r.output + r.cache_write + r.cache_read, r.cost" BW_RECORDS_BETWEEN));
      s.bind(1, user_id).bind(2, from_ms).bind(3, to_ms).bind(4, collector);
      std::vector<RecordSlice> out;
      while (s.step()) out.push_back(RecordSlice{s.i64(0), s.i64(1), s.text(2), s.text(3), s.u64(4), s.f64(5)});
      return out;
    });
  }

  Result<std::vector<UsageSum>> usage_sums(std::int64_t user_id, std::int64_t from_ms, std::int64_t to_ms) override {
    return again([&](Connection& c) {
      Query s(c.prepare(
          "SELECT r.collector, r.model, r.repository, CAST(SUM(r.input) AS BIGINT), CAST(SUM(r.output) AS BIGINT), "
          "CAST(SUM(r.cache_write) AS BIGINT), CAST(SUM(r.cache_read) AS BIGINT), CAST(SUM(r.reasoning) AS BIGINT), "
          "CAST(SUM(r.cost) AS DOUBLE PRECISION)" BW_RECORDS_BETWEEN
          " GROUP BY r.collector, r.model, r.repository ORDER BY r.collector, r.model, r.repository"));
      s.bind(1, user_id).bind(2, from_ms).bind(3, to_ms).bind(4, std::optional<std::int64_t>());
      std::vector<UsageSum> out;
      while (s.step())
        out.push_back(
            UsageSum{s.i64(0), s.text(1), s.text(2), s.u64(3), s.u64(4), s.u64(5), s.u64(6), s.u64(7), s.f64(8)});
      return out;
    });
  }

  Result<std::optional<std::int64_t>> first_usage_hour(std::int64_t user_id) override {
    return again([&](Connection& c) -> std::optional<std::int64_t> {
      Query s(c.prepare("SELECT MIN(hour) FROM hour_totals WHERE user_id = $1 AND tokens > 0"));
      s.bind(1, user_id);
      if (!s.step()) return std::nullopt;
      const auto hour = s.optional_u64(0);
      if (!hour) return std::nullopt;
      return static_cast<std::int64_t>(*hour);
    });
  }
#undef BW_RECORDS_BETWEEN

  Result<std::size_t> rebuild_sums(const std::function<void(UsageRecord&)>& reprice) override {
    return again([&](Connection& c) {
      return in_transaction(c, [&] {
        for (const char* table : {"hour_totals", "hour_models", "hour_repos", "day_models", "day_repos"})
          c.exec(std::string("DELETE FROM ") + table);
        std::vector<std::tuple<std::int64_t, std::string, std::string, double>> priced;
        std::vector<std::tuple<std::int64_t, std::int64_t, UsageRecord>> all;
        {
          Query s(
              c.prepare("SELECT k.user_id, r.collector, r.rid, r.ts_ms, r.model, r.repository, r.input, r.output, "
                        "r.cache_write, r.cache_read, r.reasoning, r.cache_write_1h, r.web_searches "
                        "FROM records r JOIN collectors k ON k.id = r.collector ORDER BY r.collector"));
          while (s.step()) {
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
            r.cache_write_1h = s.optional_u64(11);
            r.web_searches = s.u64(12);
            all.emplace_back(s.i64(0), s.i64(1), std::move(r));
          }
        }
        std::int64_t user = -1, collector = -1;
        Deltas deltas;
        for (auto& [u, k, r] : all) {
          if (k != collector) {
            if (collector >= 0) add_to_sums(c, user, collector, deltas, set_based_, false);
            deltas = Deltas();
            user = u;
            collector = k;
          }
          reprice(r);
          priced.emplace_back(k, r.id, r.model, r.cost);
          deltas.add(r, +1);
        }
        if (collector >= 0) add_to_sums(c, user, collector, deltas, set_based_, false);
        Query put(c.prepare(set_based_ ? "UPDATE records SET model = $3, cost = $4 WHERE collector = $1 AND rid = $2"
                                       : "UPDATE records SET model = $3, cost = $4 WHERE collector = $1 AND rid = $2 "
                                         "AND rid_key = $5"));
        for (const auto& [k, rid, model, cost] : priced) {
          put.bind(1, k).bind(2, rid).bind(3, model).bind(4, cost);
          if (!set_based_) put.bind(5, sql::record_key(rid));
          put.run();
        }
        return all.size();
      });
    });
  }

  Result<std::string> setting(const std::string& key) override {
    return again([&](Connection& c) {
      Query s(c.prepare("SELECT value FROM settings WHERE key = $1"));
      s.bind(1, key);
      return s.step() ? s.text(0) : std::string();
    });
  }

  Status health() override {
    const std::int64_t full_since = full_since_ms_.load();
    if (full_since != 0 && steady_ms() - full_since < kFullRemembered)
      return fail(std::string(kStorageFull) + "a write found no room lately, and none has succeeded since");
    if (!folder_.empty()) {
      struct statvfs fs{};
      if (::statvfs(folder_.c_str(), &fs) == 0 && static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize < kMinFreeBytes)
        return fail(std::string(kStorageFull) + "less than 1 MiB free beside " + folder_.string());
    }
    return {};
  }

  Status set_setting(const std::string& key, const std::string& value) override {
    return again([&](Connection& c) {
      Query(
          c.prepare(
              "INSERT INTO settings(key, value) VALUES($1, $2) ON CONFLICT (key) DO UPDATE SET value = excluded.value"))
          .bind(1, key)
          .bind(2, value)
          .run();
    });
  }

 private:
  // One batch inside the caller's transaction.
  IngestCounts store_batch(Connection& c, std::int64_t user_id, const CollectorInfo& info,
                           const std::vector<UsageRecord>& records) {
    // The upsert locks the collector's row until the commit, so batches of
    // one collector are stored one after another.
    Query up(
        c.prepare("INSERT INTO collectors(user_id, ext_id, machine, tool, source) VALUES($1, $2, $3, $4, $5) "
                  "ON CONFLICT (user_id, ext_id) DO UPDATE SET machine = excluded.machine, tool = excluded.tool, "
                  "source = excluded.source RETURNING id"));
    up.bind(1, user_id).bind(2, info.id).bind(3, info.machine).bind(4, info.tool).bind(5, info.source);
    if (!up.step()) throw sql::Error{"database: no collector key"};
    const std::int64_t collector = up.i64(0);
    up.reset();

    // A record sent twice within one batch stands as its last copy.
    std::unordered_map<std::string_view, const UsageRecord*> latest;
    std::vector<const UsageRecord*> batch;
    for (const UsageRecord& r : records) {
      auto [it, fresh] = latest.try_emplace(r.id, &r);
      if (fresh) batch.push_back(&r);
      else it->second = &r;
    }
    for (auto& r : batch) r = latest[r->id];

    Deltas deltas;
    IngestCounts counts;
    // SQLite, in this process, looks each record up and inserts the new ones
    // at once; a server across a socket is asked once for the whole batch.
    const auto stored =
        set_based_ ? stored_records(c, collector, batch) : add_new_records(c, collector, batch, deltas, counts);
    std::vector<const UsageRecord*> changed;
    for (const UsageRecord* r : batch) {
      auto was = stored.find(r->id);
      if (was == stored.end()) {
        ++counts.added;
      } else if (same_figures(was->second, *r)) {
        ++counts.unchanged;
        continue;
      } else {
        deltas.add(was->second, -1);
        ++counts.replaced;
      }
      deltas.add(*r, +1);
      changed.push_back(r);
    }
    put_records(c, collector, changed);
    add_to_sums(c, user_id, collector, deltas, set_based_, true);
    return counts;
  }

  // Group commit on the lane: the batches that wait while one commits go
  // together in the next transaction, so that a commit (its WAL frames, its
  // checkpoints) is paid once for several. A batch that fails is dropped
  // and the rest run again without it (savepoints would copy every page
  // they touch); a failed commit fails the group, whose batches are then
  // sent again like any other cut-off batch.
  struct Batch {
    std::int64_t user_id;
    const CollectorInfo* info;
    const std::vector<UsageRecord>* records;
    Result<IngestCounts> result;
    bool done = false;
  };
  static constexpr std::size_t kGroupRecords = 4000;

  Result<IngestCounts> ingest_in_group(Batch mine) {
    std::unique_lock lock(group_mu_);
    waiting_.push_back(&mine);
    while (!mine.done) {
      if (leading_) {
        group_done_.wait(lock);
        continue;
      }
      leading_ = true;
      std::vector<Batch*> group;
      std::size_t records = 0;
      while (!waiting_.empty() && (group.empty() || records + waiting_.front()->records->size() <= kGroupRecords)) {
        records += waiting_.front()->records->size();
        group.push_back(waiting_.front());
        waiting_.pop_front();
      }
      lock.unlock();
      commit_group(group);
      lock.lock();
      for (Batch* b : group) b->done = true;
      leading_ = false;
      group_done_.notify_all();
    }
    return std::move(mine.result);
  }

  void commit_group(std::vector<Batch*> group) noexcept {
    while (!group.empty()) {
      Batch* failed = nullptr;
      std::string why;
      Status committed;
      try {
        committed = attempt(
            true,
            [&](Connection& c) {
              in_transaction(c, [&] {
                for (Batch* b : group) {
                  try {
                    b->result = store_batch(c, b->user_id, *b->info, *b->records);
                  } catch (const sql::Error& e) {
                    if (!e.transient) failed = b, why = e.text;  // the others may be fine
                    throw;
                  }
                }
              });
            },
            true);
      } catch (const std::exception& e) {
        committed = std::unexpected(std::string("database: ") + e.what());
      }
      if (failed != nullptr) {
        failed->result = std::unexpected(why);
        std::erase(group, failed);
        continue;
      }
      if (!committed)
        for (Batch* b : group) b->result = std::unexpected(committed.error());
      return;
    }
  }

  ConnectionPool pool_;
  std::mutex group_mu_;
  std::condition_variable group_done_;
  std::deque<Batch*> waiting_;
  bool leading_ = false;
  const bool set_based_;  // statements over whole batches: each round trip costs
  const std::filesystem::path folder_;
  // When a write last found no room (steady ms, 0: not since the last batch
  // that was stored). Forgotten after a while, so that room made by hand
  // shows even when no collector writes.
  std::atomic<std::int64_t> full_since_ms_{0};
  static constexpr std::int64_t kFullRemembered = 5 * 60 * 1000;
  // Below this the next batch or checkpoint is likely to find no room.
  static constexpr std::uint64_t kMinFreeBytes = 1u << 20;

  static std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
               .count() |
           1;  // never 0, which means "not full"
  }
};

Result<std::unique_ptr<Store>> open_pool(const Connect& connect, std::size_t size, const Connect& connect_lane,
                                         bool set_based, const std::function<void(Connection&)>& migrate_first,
                                         const std::filesystem::path& folder = {}) {
  try {
    std::vector<std::unique_ptr<Connection>> pool;
    for (std::size_t i = 0; i < std::max<std::size_t>(1, size); ++i) {
      pool.push_back(connect());
      if (i == 0) migrate_first(*pool.back());
    }
    auto lane = connect_lane ? connect_lane() : nullptr;
    return std::unique_ptr<Store>(std::make_unique<SqlStore>(std::move(pool), std::move(lane), set_based, folder));
  } catch (const sql::Error& e) {
    return fail(e.text);
  }
}

// The database holds password hashes: its folder, when made here, is the
// owner's alone, and the file and its companions (-wal, -shm, -journal) are
// 0600 whatever the umask. SQLite gives the companions the mode of the file,
// so the file is made here, before SQLite makes it 0644. Files of an older
// version are tightened too.
Status keep_private(const std::filesystem::path& file) {
  if (file.has_parent_path()) {
    const auto folder = file.parent_path();
    struct stat st{};
    const bool fresh = ::stat(folder.c_str(), &st) != 0;
    BW_TRY(make_directories(folder));
    if (fresh && ::chmod(folder.c_str(), 0700) != 0)
      return fail("cannot make " + folder.string() + " private: " + os_error_text(errno));
  }
  auto tighten = [](const std::filesystem::path& path, bool create) -> Status {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600));
    if (fd.get() < 0) {
      if (!create && errno == ENOENT) return {};
      return fail("cannot open " + path.string() + ": " + os_error_text(errno));
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail("cannot read " + path.string() + ": " + os_error_text(errno));
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 0700) != 0)
      return fail("cannot make " + path.string() + " private: " + os_error_text(errno));
    return {};
  };
  if (auto kept = tighten(file, true); !kept) return kept;
  for (const char* companion : {"-wal", "-shm", "-journal"})
    if (auto kept = tighten(file.string() + companion, false); !kept) return kept;
  return {};
}

}  // namespace

Result<std::unique_ptr<Store>> open_sqlite_store(const std::filesystem::path& file, const sql::WalLimits& limits) {
  BW_TRY(keep_private(file));
  // Four connections: WAL lets them read beside the one that writes; and one
  // more for batches of records, so that its page cache stays warm. Its
  // commits leave the copying back of the log to a thread of its own.
  return open_pool([&] { return sql::open_sqlite(file, limits); }, 4,
                   [&] { return sql::open_sqlite(file, limits, std::make_shared<sql::Checkpointer>(file, limits)); },
                   false, sql::migrate_sqlite,
                   file.has_parent_path() ? file.parent_path() : std::filesystem::path("."));
}

Result<std::unique_ptr<Store>> open_postgres_store(const std::string& url, std::size_t pool_size) {
  return open_pool([&] { return sql::open_postgres(url); }, pool_size, nullptr, true, sql::migrate_postgres);
}

}  // namespace brindlewick::service
