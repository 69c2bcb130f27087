// The store itself: schema versions on both engines, and PostgreSQL's
// behaviour when several processes start together or the server restarts.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <thread>

#include "core/pg_db.h"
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
