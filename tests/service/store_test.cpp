// The store itself: schema versions on both engines, and PostgreSQL's
// behaviour when several processes start together or the server restarts.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/ingest.h"
#include "core/overview.h"
#include "core/pg_db.h"
#include "core/sqlite_db.h"
#include "harness.h"

namespace brindlewick::service::testing {
namespace {

UsageRecord usage(const std::string& id, std::uint64_t tokens) {
  UsageRecord r;
  r.id = id;
  r.ts_ms = ms_of("2026-12-15T10:00:00.000Z");
  r.model = "gpt-5";
  r.input = tokens;
  return r;
}

std::uint64_t stored_tokens(Store& store, std::int64_t user) {
  std::uint64_t sum = 0;
  const auto hours = store.hour_totals(user, HourRange{0, 1LL << 40, std::nullopt}).value();
  for (const auto& h : hours) sum += h.tokens;
  return sum;
}

class Schema : public ::testing::TestWithParam<Engine> {};

TEST_P(Schema, OpeningAgainKeepsTheDataAndANewerSchemaIsRefused) {
  brindlewick::testing::TempHome home;
  std::string url;
  auto open = [&]() -> Result<std::unique_ptr<Store>> {
    if (GetParam() == Engine::kSqlite) return open_sqlite_store(home.path() / "service.db");
    if (url.empty()) url = PgCluster::shared().new_database();
    return open_postgres_store(url, 2);
  };
  {
    auto store = open().value();
    ASSERT_TRUE(store->add_user("ada", "hash", 1).has_value());
  }
  {
    auto store = open().value();
    EXPECT_TRUE(store->user_by_name("ada").value().has_value());
  }
  // A database written by a later version is left alone, with the reason.
  if (GetParam() == Engine::kSqlite) {
    sqlite3* db = nullptr;
    sqlite3_open((home.path() / "service.db").c_str(), &db);
    sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  } else {
    auto c = sql::open_postgres(url);
    c->exec("UPDATE schema_version SET version = 99");
  }
  auto refused = open();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("schema version 99"), std::string::npos) << refused.error();
}

// A new price table reprices what is stored: every record and the sums.
TEST_P(Schema, RepricingRewritesEveryRecordAndTheSums) {
  brindlewick::testing::TempHome home;
  auto store = GetParam() == Engine::kSqlite ? open_sqlite_store(home.path() / "service.db").value()
                                             : open_postgres_store(PgCluster::shared().new_database(), 2).value();
  const std::int64_t user = store->add_user("ada", "hash", 1).value();
  ASSERT_TRUE(store->ingest(user, {"c_1", "laptop", "codex", "Codex"}, {usage("a", 10), usage("b", 5)}).has_value());
  ASSERT_TRUE(store->rebuild_sums([](UsageRecord& r) { r.cost = r.id == "a" ? 2.0 : 0.5; }).has_value());
  const auto hour = ms_of("2026-12-15T10:00:00.000Z");
  double records = 0;
  const auto stored = store->records_between(user, hour, hour + 3'600'000, std::nullopt).value();
  for (const auto& r : stored) records += r.cost;
  EXPECT_DOUBLE_EQ(records, 2.5);
  const auto sums = store->hour_totals(user, HourRange{0, 1LL << 40, std::nullopt}).value();
  ASSERT_EQ(sums.size(), 1u);
  EXPECT_DOUBLE_EQ(sums[0].cost, 2.5);
  EXPECT_EQ(sums[0].tokens, 15u);
}

// A new table reprices each stored record by its own figures (its hour-long
// writes, its web searches, its tier) and the overview shows the new costs;
// the same table again reprices nothing.
TEST_P(Schema, ANewTableRepricesEachRecordByItsOwnFigures) {
  brindlewick::testing::TempHome home;
  auto store = fresh_store(GetParam(), home.path());
  const std::int64_t user = store->add_user("ada", "hash", 1).value();
  const PriceTable flat =
      PriceTable::parse(R"({"models":[{"id":"m","pretty":"M","input":1,"output":1,"cacheWrite":1,"cacheRead":1}]})")
          .value();
  const PriceTable table = PriceTable::parse(kEveryKindOfPrice).value();
  struct Case {
    const char* rule;
    UsageRecord record;  // on a day of its own
    double usd;          // at `table`, worked out by hand
  };
  auto on = [](int day, std::uint64_t input, std::uint64_t output, std::uint64_t cache_write,
               std::optional<std::uint64_t> hour, std::uint64_t searches) {
    UsageRecord r = usage(std::to_string(day), input);
    r.ts_ms = ms_of(("2026-12-0" + std::to_string(day) + "T10:00:00.000Z").c_str());
    r.model = "m";
    r.output = output;
    r.cache_write = cache_write;
    r.cache_write_1h = hour;
    r.web_searches = searches;
    return r;
  };
  const Case cases[] = {
      // 6000 * 3.75 + 4000 * 6
      {"1-hour writes", on(1, 0, 0, 10'000, 4'000, 0), 0.0465},
      // 10000 * 3.75
      {"an unknown split", on(2, 0, 0, 10'000, std::nullopt, 0), 0.0375},
      // 150000 * 6 + 1000 * 22.5 + 60000 * 12
      {"the long tier", on(3, 150'000, 1'000, 60'000, 60'000, 0), 1.6425},
      // 1000 * 3 + 3 * $10 / 1000
      {"web searches", on(4, 1'000, 0, 0, 0, 3), 0.033},
  };
  std::vector<UsageRecord> records;
  for (const Case& c : cases) {
    records.push_back(c.record);
    price_record(records.back(), flat);
  }
  ASSERT_TRUE(store->ingest(user, {"c_1", "laptop", "codex", "Codex"}, records).has_value());
  ASSERT_TRUE(reprice_stored(*store, flat).has_value());
  EXPECT_EQ(reprice_stored(*store, flat).value(), std::nullopt);

  EXPECT_EQ(reprice_stored(*store, table).value(), std::optional<std::size_t>(4));
  const Json v =
      overview(*store, table, user, OverviewQuery{"UTC", std::nullopt, std::nullopt}, ms_of("2026-12-15T12:00:00.000Z"))
          .value();
  for (const Case& c : cases) {
    const std::string day = "2026-12-0" + c.record.id;
    const auto entry =
        std::find_if(v["series"].begin(), v["series"].end(), [&](const Json& e) { return e["day"] == day; });
    ASSERT_NE(entry, v["series"].end()) << day;
    EXPECT_NEAR((*entry)["cost"].get<double>(), c.usd, 1e-9) << c.rule;
  }
  EXPECT_EQ(reprice_stored(*store, table).value(), std::nullopt);
}

// A database of the previous version keeps its records, their cache writes'
// split unknown (priced as 5-minute writes) and no web searches; a record
// sent again as it was is unchanged, with its split it is replaced.
TEST_P(Schema, RecordsOfThePreviousVersionGainTheSplitAsUnknown) {
  brindlewick::testing::TempHome home;
  const auto file = home.path() / "service.db";
  const std::string url = GetParam() == Engine::kSqlite ? "" : PgCluster::shared().new_database();
  auto open = [&] { return GetParam() == Engine::kSqlite ? open_sqlite_store(file) : open_postgres_store(url, 2); };
  auto connect = [&] { return GetParam() == Engine::kSqlite ? sql::open_sqlite(file) : sql::open_postgres(url); };
  const CollectorInfo collector{"c_1", "laptop", "codex", "Codex"};
  UsageRecord old = usage("a", 10);
  old.cache_write = 4;
  std::int64_t user = 0;
  {
    auto store = open().value();
    user = store->add_user("ada", "hash", 1).value();
    ASSERT_TRUE(store->ingest(user, collector, {old, usage("b", 5)}).has_value());
  }
  {
    // The records table as the previous version left it.
    auto c = connect();
    c->exec("ALTER TABLE records DROP COLUMN cache_write_1h");
    c->exec("ALTER TABLE records DROP COLUMN web_searches");
    c->exec("DROP INDEX upload_tokens_by_user");
    c->exec("ALTER TABLE upload_tokens DROP COLUMN machine");
    c->exec(GetParam() == Engine::kSqlite ? "PRAGMA user_version = 5" : "UPDATE schema_version SET version = 5");
  }
  auto store = open();
  ASSERT_TRUE(store.has_value()) << store.error();
  auto c = connect();
  auto stored = [&](const char* rid) {
    sql::Query q(c->prepare("SELECT cache_write_1h, web_searches FROM records WHERE rid = $1"));
    q.bind(1, std::string(rid));
    EXPECT_TRUE(q.step()) << rid;
    return std::pair{q.optional_u64(0), q.u64(1)};
  };
  EXPECT_EQ(stored("a"), std::pair(std::optional<std::uint64_t>(), std::uint64_t{0}));
  EXPECT_EQ(stored_tokens(**store, user), 19u);

  auto same = (*store)->ingest(user, collector, {old});
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_EQ(same->unchanged, 1u);
  UsageRecord split = old;
  split.cache_write_1h = 4;
  split.web_searches = 2;
  auto replaced = (*store)->ingest(user, collector, {split});
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  EXPECT_EQ(replaced->replaced, 1u);
  EXPECT_EQ(stored("a"), std::pair(std::optional<std::uint64_t>(4), std::uint64_t{2}));
  EXPECT_EQ((*store)->ingest(user, collector, {split}).value().unchanged, 1u);
  EXPECT_EQ(stored_tokens(**store, user), 19u);
}

// A database of the first version, records keyed by id alone, is brought
// to time order with its records and sums intact.
TEST(SqliteStore, TheFirstLayoutIsMigratedWithItsRecords) {
  brindlewick::testing::TempHome home;
  const auto file = home.path() / "service.db";
  const CollectorInfo collector{"c_1", "laptop", "codex", "Codex"};
  std::int64_t user = 0;
  {
    auto store = open_sqlite_store(file).value();
    user = store->add_user("ada", "hash", 1).value();
    ASSERT_TRUE(store->ingest(user, collector, {usage("a", 10), usage("b", 5)}).has_value());
  }
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  ASSERT_EQ(
      sqlite3_exec(db,
                   "CREATE TABLE old AS SELECT collector, rid, ts_ms, model, repository, input, output, cache_write, "
                   "cache_read, reasoning, cost FROM records; DROP TABLE records; "
                   "CREATE TABLE records(collector INTEGER NOT NULL, rid TEXT NOT NULL, ts_ms INTEGER NOT NULL, "
                   "model TEXT NOT NULL, repository TEXT NOT NULL, input INTEGER NOT NULL, output INTEGER NOT "
                   "NULL, cache_write INTEGER NOT NULL, cache_read INTEGER NOT NULL, reasoning INTEGER NOT NULL, "
                   "cost REAL NOT NULL, PRIMARY KEY(collector, rid)) WITHOUT ROWID; "
                   "CREATE INDEX records_by_time ON records(collector, ts_ms); "
                   "INSERT INTO records SELECT * FROM old; DROP TABLE old; "
                   "DROP INDEX upload_tokens_by_user; ALTER TABLE upload_tokens DROP COLUMN machine; "
                   "PRAGMA user_version = 1",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);

  auto store = open_sqlite_store(file).value();
  auto again = store->ingest(user, collector, {usage("a", 10), usage("b", 7), usage("c", 1)});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->unchanged, 1u);
  EXPECT_EQ(again->replaced, 1u);
  EXPECT_EQ(again->added, 1u);
  EXPECT_EQ(stored_tokens(*store, user), 18u);
  const auto hour = ms_of("2026-12-15T10:00:00.000Z");
  EXPECT_EQ(store->records_between(user, hour, hour + 3'600'000, std::nullopt).value().size(), 3u);
}

// Two ids may share the 64-bit key records are found by: a stored record
// under the key of another id (as a collision would leave it) is neither
// taken for that id nor overwritten by it.
TEST(SqliteStore, IdsThatShareAKeyAreStoredApart) {
  brindlewick::testing::TempHome home;
  const auto file = home.path() / "service.db";
  auto store = open_sqlite_store(file).value();
  const std::int64_t user = store->add_user("ada", "hash", 1).value();
  const CollectorInfo collector{"c_1", "laptop", "codex", "Codex"};
  ASSERT_TRUE(store->ingest(user, collector, {usage("x", 10)}).has_value());
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  const std::string shared = std::to_string(sql::record_key("y"));
  ASSERT_EQ(sqlite3_exec(db, ("UPDATE records SET rid_key = " + shared + " WHERE rid = 'x'").c_str(), nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  auto first = store->ingest(user, collector, {usage("y", 5)});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->added, 1u);
  auto again = store->ingest(user, collector, {usage("y", 7)});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->replaced, 1u);
  EXPECT_EQ(stored_tokens(*store, user), 17u);
  const auto hour = ms_of("2026-12-15T10:00:00.000Z");
  EXPECT_EQ(store->records_between(user, hour, hour + 3'600'000, std::nullopt).value().size(), 2u);
}

// Batches that wait while another commits are committed together: each
// still gets its own counts, and one that fails takes none of the others
// with it, nor leaves a record behind.
TEST(SqliteStore, BatchesCommittedTogetherKeepTheirOwnCountsAndFailures) {
  brindlewick::testing::TempHome home;
  const auto file = home.path() / "service.db";
  auto store = open_sqlite_store(file).value();
  const std::int64_t user = store->add_user("ada", "hash", 1).value();
  ASSERT_TRUE(store->ingest(user, {"c_0", "laptop", "codex", "Codex"}, {usage("seen", 1000)}).has_value());

  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_busy_timeout(db, 10'000);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER poison BEFORE INSERT ON records WHEN NEW.rid = 'poison' "
                         "BEGIN SELECT RAISE(ABORT, 'poisoned record'); END; BEGIN IMMEDIATE",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // While this connection holds the write lock, the batches queue up behind
  // the first; released, the rest go in one transaction.
  constexpr int kBatches = 8;
  constexpr int kPoisoned = 5;
  std::vector<Result<IngestCounts>> results(kBatches);
  std::vector<std::thread> senders;
  auto send = [&](int k) {
    senders.emplace_back([&, k] {
      std::vector<UsageRecord> batch;
      if (k == 0) batch.push_back(usage("seen", 1000));
      for (int i = 0; i <= k; ++i) batch.push_back(usage("r" + std::to_string(k) + "_" + std::to_string(i), 1));
      if (k == kPoisoned) batch.push_back(usage("poison", 1));
      results[k] = store->ingest(user, {"c_" + std::to_string(k), "laptop", "codex", "Codex"}, batch);
    });
  };
  // The first waits for the lock alone; the others, the poisoned one among
  // them, queue behind it. The pauses only make that likely: the checks
  // below hold however the batches were grouped.
  send(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int k = 1; k < kBatches; ++k) send(k);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  for (auto& t : senders) t.join();
  sqlite3_close(db);

  std::uint64_t expected = 1000;
  for (int k = 0; k < kBatches; ++k) {
    if (k == kPoisoned) {
      ASSERT_FALSE(results[k].has_value());
      EXPECT_NE(results[k].error().find("poisoned record"), std::string::npos) << results[k].error();
      continue;
    }
    ASSERT_TRUE(results[k].has_value()) << k << ": " << results[k].error();
    EXPECT_EQ(results[k]->added, static_cast<std::size_t>(k + 1)) << k;
    EXPECT_EQ(results[k]->unchanged, k == 0 ? 1u : 0u) << k;
    expected += k + 1;
  }
  EXPECT_EQ(stored_tokens(*store, user), expected);
  const auto hour = ms_of("2026-12-15T10:00:00.000Z");
  const auto rows = store->records_between(user, hour, hour + 3'600'000, std::nullopt).value();
  EXPECT_EQ(rows.size(), 1u + (1 + 2 + 3 + 4 + 5 + 7 + 8)) << "none of the failed batch's records";
}

// Ingest leaves copying its log back into the database to a thread of its
// own, and copies what is left itself once the log has grown too long: the
// database file fills while batches keep coming, and the log stays short.
TEST(SqliteStore, TheLogIsCopiedBackBesideTheCommitsAndKeptShort) {
  struct Case {
    const char* name;
    sql::WalLimits limits;
    bool file_fills;     // with no cap, only the thread can copy pages into the file
    bool log_is_capped;  // the log never grows much past inline_pages
  };
  const Case cases[] = {
      {"checkpointer", {.checkpoint_pages = 32, .chunk_pages = 8, .inline_pages = 0}, true, false},
      {"cap", {.checkpoint_pages = 32, .chunk_pages = 1 << 30, .inline_pages = 128}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brindlewick::testing::TempHome home;
    const auto file = home.path() / "service.db";
    auto store = open_sqlite_store(file, c.limits).value();
    const std::int64_t user = store->add_user("ada", "hash", 1).value();
    const auto empty = std::filesystem::file_size(file);
    std::uintmax_t longest_log = 0;
    for (int b = 0; b < 60; ++b) {
      std::vector<UsageRecord> batch;
      for (int i = 0; i < 200; ++i) batch.push_back(usage(std::to_string(b) + "_" + std::to_string(i), 1));
      ASSERT_TRUE(store->ingest(user, {"c_1", "laptop", "codex", "Codex"}, batch).has_value());
      longest_log = std::max(longest_log, std::filesystem::file_size(file.string() + "-wal"));
    }
    EXPECT_EQ(stored_tokens(*store, user), 60u * 200u);
    if (c.log_is_capped) {
      EXPECT_LT(longest_log, 2 * 128 * 4096u) << "the log grew past its cap";
    }
    if (c.file_fills) {
      // What the thread copies, it copies once the commits are in.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::filesystem::file_size(file) < empty + 256 * 1024 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_GE(std::filesystem::file_size(file), empty + 256 * 1024) << "nothing was copied into the database";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, Schema, ::testing::Values(Engine::kSqlite, Engine::kPostgres), engine_name);

TEST(PostgresStore, ProcessesStartingTogetherMigrateOnce) {
  const std::string url = PgCluster::shared().new_database();
  std::vector<std::thread> starts;
  std::atomic<int> opened{0};
  std::vector<std::string> errors(6);
  for (int i = 0; i < 6; ++i)
    starts.emplace_back([&, i] {
      auto store = open_postgres_store(url, 1);
      if (store) ++opened;
      else errors[static_cast<std::size_t>(i)] = store.error();
    });
  for (auto& t : starts) t.join();
  EXPECT_EQ(opened, 6) << errors[0] << errors[1] << errors[2];
  auto c = sql::open_postgres(url);
  sql::Query q(c->prepare("SELECT COUNT(*), MAX(version) FROM schema_version"));
  ASSERT_TRUE(q.step());
  EXPECT_EQ(q.i64(0), 1);
  EXPECT_EQ(q.i64(1), kSchemaVersion);
}

TEST(PostgresStore, ARestartIsRiddenOutByWhatMayBeRepeated) {
  PgCluster& cluster = PgCluster::shared();
  auto store = open_postgres_store(cluster.new_database(), 1).value();
  const std::int64_t user = store->add_user("ada", "hash", 1).value();
  const CollectorInfo collector{"c_1", "laptop", "codex", "Codex"};
  ASSERT_TRUE(store->ingest(user, collector, {usage("a", 10)}).has_value());

  // The connection breaks under a batch: the batch is sent again and lands once.
  cluster.restart();
  auto counts = store->ingest(user, collector, {usage("a", 10), usage("b", 5)});
  ASSERT_TRUE(counts.has_value()) << counts.error();
  EXPECT_EQ(counts->added, 1u);
  EXPECT_EQ(stored_tokens(*store, user), 15u);

  // What must not run twice is reported, not repeated; the next call works.
  cluster.restart();
  auto once = store->add_user("bob", "hash", 2);
  ASSERT_FALSE(once.has_value());
  EXPECT_TRUE(once.error().starts_with("database unavailable: ")) << once.error();
  EXPECT_TRUE(store->add_user("bob", "hash", 2).has_value());

  // The server away for a moment: reads wait for it to come back.
  cluster.stop();
  std::thread comeback([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    cluster.start();
  });
  auto read = store->users();
  comeback.join();
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->size(), 2u);
}

}  // namespace
}  // namespace brindlewick::service::testing
