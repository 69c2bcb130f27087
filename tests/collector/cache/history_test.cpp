// The history: what a log gave stays counted once the log is gone, a
// response counts once however often it is read, and no state of the store
// file stops a run or is deleted.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "base/dates.h"
#include "fixtures.h"
#include "support/temp_home.h"
#include "varnel/cache/history.h"

namespace varnel::testing {
namespace {

using brindlewick::format_timestamp_ms;
using brindlewick::testing::read_file;
using brindlewick::testing::TempHome;
using brindlewick::testing::write_file;
namespace fs = std::filesystem;

std::string row(int i, std::uint64_t out = 10) {
  return claude({.msg_id = "msg_" + std::to_string(i), .req_id = "req_" + std::to_string(i), .in = 1, .out = out});
}

class HistoryTest : public ::testing::Test {
 protected:
  TempHome home;
  Source src = claude_source(home.path());
  fs::path cache = home.path() / ".varnel" / "cache";
  fs::path history = home.path() / ".varnel" / "history";
  fs::path store = history_path(history, src);

  fs::path file(int i) const { return src.root / "projects" / ("p" + std::to_string(i)) / "s.jsonl"; }
  Scan run(bool with_cache = true) { return scan(src, with_cache ? cache : fs::path(), true, {}, history); }
  std::vector<std::string> set_aside() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(history))
      if (e.path().filename().string().find(".corrupt-") != std::string::npos)
        names.push_back(e.path().filename().string());
    return names;
  }
};

// A first count is kept a batch of records at a time: every batch, with the
// strings first named in it, must come back once the logs are gone.
TEST_F(HistoryTest, ALargeFirstCountIsKeptWhole) {
  constexpr int kFiles = 3, kRows = 3000;  // more records than one batch
  std::uint64_t expected = 0;
  for (int f = 0; f < kFiles; ++f) {
    std::string text;
    for (int i = 0; i < kRows; ++i) {
      const int n = f * kRows + i;
      text += claude({.msg_id = "msg_" + std::to_string(n),
                      .req_id = "r",
                      .in = 1,
                      .out = static_cast<std::uint64_t>(n % 13),
                      .cwd = "/w/" + std::to_string(n / 2048)}) +
              "\n";
      expected += 1 + n % 13;
    }
    append_file(file(f), text);
  }
  const Scan first = run();
  ASSERT_EQ(first.tokens(), expected);
  fs::remove_all(cache);
  fs::remove_all(src.root);
  const Scan kept = run();
  EXPECT_TRUE(kept.diag.warnings.empty()) << kept.diag.warnings.front();
  EXPECT_EQ(kept.tokens(), expected);
  EXPECT_EQ(kept.records.size(), static_cast<std::size_t>(kFiles * kRows));
  std::set<std::string> places;
  for (const auto& a : kept.data.aggregates) places.insert(kept.data.strings.at(a.place));
  EXPECT_EQ(places.size(), static_cast<std::size_t>((kFiles * kRows + 2047) / 2048));
}

TEST_F(HistoryTest, DeletedLogsKeepTheirUsage) {
  struct Case {
    const char* name;
    bool cache;
    bool cache_deleted_first;
  };
  const Case cases[] = {
      {"with the cache", true, false},
      {"the cache deleted, then a log", true, true},
      {"without a cache", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.path() / ".varnel");
    fs::remove_all(src.root);
    for (int i = 0; i < 10; ++i) append_file(file(i), lines({row(2 * i), row(2 * i + 1, 20)}));
    const Scan all = run(c.cache);
    EXPECT_EQ(all.tokens(), 10u * (11 + 21));
    EXPECT_TRUE(all.diag.warnings.empty());
    const auto kept = fs::file_size(store);
    if (c.cache_deleted_first) fs::remove_all(cache);
    for (int i : {1, 4, 7}) fs::remove(file(i));
    const Scan after = run(c.cache);
    EXPECT_EQ(after.tokens(), all.tokens());
    EXPECT_EQ(after.records.size(), 20u);
    // Reading the same records again adds nothing, nor does a second run.
    EXPECT_EQ(fs::file_size(store), kept);
    EXPECT_EQ(run(c.cache).tokens(), all.tokens());
    EXPECT_EQ(fs::file_size(store), kept);
    // What is new is counted and kept too.
    append_file(file(0), lines({row(100)}));
    EXPECT_EQ(run(c.cache).tokens(), all.tokens() + 11);
    EXPECT_GT(fs::file_size(store), kept);
  }
}

// A log that shrinks or is written anew gives the same responses again: each
// counts once, by its id.
TEST_F(HistoryTest, ALogRewrittenCountsEachResponseOnce) {
  struct Case {
    const char* name;
    std::string before, after;
    std::uint64_t tokens;
  };
  const Case cases[] = {
      {"shrunk", lines({row(1), row(2), row(3)}), lines({row(3)}), 33},
      {"rewritten in another order, with one more", lines({row(1), row(2)}), lines({row(2), row(4), row(1)}), 33},
      {"emptied", lines({row(1), row(2)}), "", 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.path() / ".varnel");
    fs::remove_all(src.root);
    append_file(file(0), c.before);
    run();
    write_file(file(0), c.after);
    const Scan s = run();
    EXPECT_EQ(s.tokens(), c.tokens);
    EXPECT_TRUE(s.report.recounted);
    EXPECT_EQ(run(false).tokens(), c.tokens);
  }
}

// Claude Code's rows of one response grow as it streams: the largest
// figures count, whether the history or a log has them.
TEST_F(HistoryTest, AResponseKeepsItsLargestFiguresWhereverTheyAre) {
  // The history has the larger: a log that now shows a smaller copy does not lower it.
  append_file(file(0), lines({row(1, 5), row(1, 300)}));
  EXPECT_EQ(run().tokens(), 301u);
  const auto kept = fs::file_size(store);
  write_file(file(0), lines({row(1, 5)}));
  EXPECT_EQ(run().tokens(), 301u);
  fs::remove_all(cache);
  EXPECT_EQ(run().tokens(), 301u);
  EXPECT_EQ(fs::file_size(store), kept);

  // The history has the smaller: the log's larger copy replaces it, and is
  // kept once, however often it is read again.
  append_file(file(1), lines({row(2, 5)}));
  EXPECT_EQ(run().tokens(), 301u + 6);
  const auto smaller = fs::file_size(store);
  append_file(file(1), lines({row(2, 50)}));
  EXPECT_EQ(run().tokens(), 301u + 51);
  const auto larger = fs::file_size(store);
  EXPECT_GT(larger, smaller);
  fs::remove_all(cache);
  EXPECT_EQ(run().tokens(), 301u + 51);
  fs::remove(file(1));
  EXPECT_EQ(run().tokens(), 301u + 51);
  EXPECT_EQ(fs::file_size(store), larger);
}

// A fork's copies of its parent's events do not count, whichever of their
// files is gone, and whichever was read first.
TEST_F(HistoryTest, CodexForkCopiesStayUncounted) {
  const Source codex = codex_source(home.path());
  const fs::path dir = codex.root / "sessions/2025/06/10";
  const fs::path parent_file = dir / "rollout-2025-06-10T09-00-00-P.jsonl";
  const fs::path child_file = dir / "rollout-2025-06-10T10-00-00-C.jsonl";
  const fs::path grandchild_file = dir / "rollout-2025-06-10T11-00-00-G.jsonl";
  const Figures a{100, 0, 10, 0}, ab{300, 0, 30, 0}, b{200, 0, 20, 0}, abc{340, 0, 35, 0}, c{40, 0, 5, 0},
      abcd{350, 0, 36, 0}, d{10, 0, 1, 0};
  const std::string parent = lines(
      {codex_meta("P", "/w"), codex_tokens("2025-06-10T09:01:00Z", a, a), codex_tokens("2025-06-10T09:02:00Z", ab, b)});
  const std::string child =
      lines({codex_meta("C", "/w", "P"), codex_meta("P", "/w"), codex_tokens("2025-06-10T10:00:00Z", a, a),
             codex_tokens("2025-06-10T10:00:00Z", ab, b), codex_tokens("2025-06-10T10:05:00Z", abc, c)});
  const std::string grandchild =
      lines({codex_meta("G", "/w", "C"), codex_meta("C", "/w", "P"), codex_tokens("2025-06-10T11:00:00Z", a, a),
             codex_tokens("2025-06-10T11:00:00Z", ab, b), codex_tokens("2025-06-10T11:00:00Z", abc, c),
             codex_tokens("2025-06-10T11:05:00Z", abcd, d)});
  const std::uint64_t total = 110 + 220 + 45 + 11;
  auto codex_run = [&](bool with_cache = true) {
    return scan(codex, with_cache ? cache : fs::path(), true, {}, history);
  };
  struct Case {
    const char* name;
    std::vector<fs::path> deleted;
    bool cache_deleted;
  };
  const Case cases[] = {
      {"the parent deleted", {parent_file}, false},
      {"the middle fork deleted", {child_file}, true},
      {"the parent and the middle fork deleted", {parent_file, child_file}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(home.path() / ".varnel");
    fs::remove_all(codex.root);
    append_file(parent_file, parent);
    append_file(child_file, child);
    append_file(grandchild_file, grandchild);
    EXPECT_EQ(codex_run().tokens(), total);
    for (const auto& f : k.deleted) fs::remove(f);
    if (k.cache_deleted) fs::remove_all(cache);
    EXPECT_EQ(codex_run().tokens(), total);
    EXPECT_EQ(codex_run(false).tokens(), total);
  }
  // A fork read before its parent: all of it counts until the parent comes,
  // then the copies go, though the history holds them as counted once.
  fs::remove_all(home.path() / ".varnel");
  fs::remove_all(codex.root);
  append_file(child_file, child);
  EXPECT_EQ(codex_run().tokens(), 110u + 220 + 45);
  append_file(parent_file, parent);
  EXPECT_EQ(codex_run().tokens(), 110u + 220 + 45);
  fs::remove(child_file);
  EXPECT_EQ(codex_run().tokens(), 110u + 220 + 45);
}

// The cache vouches for the store as it took it in: a store added to by a
// run without the cache, or deleted and begun anew, is taken in again.
TEST_F(HistoryTest, AStoreChangedBehindTheCacheIsTakenInAgain) {
  append_file(file(0), lines({row(1)}));
  run();
  append_file(file(1), lines({row(2)}));
  EXPECT_EQ(run(false).tokens(), 22u);
  fs::remove(file(1));
  EXPECT_EQ(run().tokens(), 22u);

  fs::remove_all(history);
  EXPECT_EQ(run().tokens(), 11u);  // what the logs still hold, now kept again
  fs::remove(file(0));
  EXPECT_EQ(run().tokens(), 11u);
}

// Each kind of damage: the store is renamed beside and named in a warning,
// a new one is begun from what the logs still hold, and counting goes on.
TEST_F(HistoryTest, ADamagedStoreIsSetAsideAndCountingGoesOn) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* said;
  };
  const Case cases[] = {
      {"bad header", [](std::string& b) { b[0] = 'X'; }, "bad header"},
      {"another version", [](std::string& b) { b[8] = 9; }, "another version"},
      {"a record that fails its check", [](std::string& b) { b[b.size() - 20] ^= 0x40; }, "fails its check"},
      {"cut short in the middle", [](std::string& b) { b.resize(b.size() - 200); }, "cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.path() / ".varnel");
    fs::remove_all(src.root);
    append_file(file(0), lines({row(1)}));
    append_file(file(1), lines({row(2), row(3)}));
    run();
    fs::remove(file(0));
    EXPECT_EQ(run().tokens(), 33u);  // the history holds the deleted log's
    std::string bytes = read_file(store);
    c.damage(bytes);
    write_file(store, bytes);
    const std::string damaged = bytes;
    fs::remove_all(cache);  // a damaged body is found when the store is read through
    const Scan s = run();
    EXPECT_EQ(s.tokens(), 22u);  // what the logs still hold
    const auto aside = set_aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(history / aside[0]), damaged);  // moved, not changed
    ASSERT_EQ(s.diag.warnings.size(), 1u);
    const std::string& w = s.diag.warnings[0];
    EXPECT_NE(w.find(store.string()), std::string::npos) << w;
    EXPECT_NE(w.find(aside[0]), std::string::npos) << w;
    EXPECT_NE(w.find(c.said), std::string::npos) << w;
    // The new store is sound and keeps what it is given from now on.
    const Scan again = run();
    EXPECT_TRUE(again.diag.warnings.empty());
    fs::remove(file(1));
    EXPECT_EQ(run().tokens(), 22u);
    EXPECT_EQ(set_aside().size(), 1u);
  }
}

// A run killed while appending leaves the entries it wrote whole and one cut
// short past the commit: not damage; the whole records stand.
TEST_F(HistoryTest, AnAppendCutShortKeepsItsWholeRecords) {
  append_file(file(0), lines({row(1)}));
  run();
  const std::string committed = read_file(store);
  append_file(file(1), lines({row(2), row(3)}));
  run();
  const std::string grown = read_file(store);
  ASSERT_GT(grown.size(), committed.size());
  // The body is only appended to: the killed run's bytes are what follows the old commit.
  const std::size_t entry = (grown.size() - committed.size()) / 2;
  for (std::size_t cut : {entry / 2, entry + entry / 2, 2 * entry - 1}) {
    SCOPED_TRACE(cut);
    write_file(store, committed + grown.substr(committed.size(), cut));
    fs::remove_all(cache);
    fs::remove(file(1));
    const Scan s = run();
    EXPECT_EQ(s.tokens(), cut >= entry ? 22u : 11u);
    EXPECT_TRUE(s.diag.warnings.empty()) << s.diag.warnings[0];
    EXPECT_TRUE(set_aside().empty());
    append_file(file(1), lines({row(2), row(3)}));
    EXPECT_EQ(run().tokens(), 33u);
    // A store whose last append was cut short goes on from its whole entries.
    fs::remove(file(1));
    fs::remove_all(cache);
    EXPECT_EQ(run().tokens(), 33u);
    fs::remove_all(src.root / "projects" / "p1");
  }
}

TEST_F(HistoryTest, RunsAtTheSameTimeKeepEveryRecordOnce) {
  for (int i = 0; i < 20; ++i) append_file(file(i), lines({row(i)}));
  run();
  std::vector<std::thread> runs;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    runs.emplace_back([&, t] {
      for (int k = 0; k < 10; ++k) {
        if (t == 0) append_file(file(0), lines({row(100 + k)}));
        if (t == 1 && k % 3 == 0) fs::remove(file(10 + k));  // counted already: it stays
        const Scan s = scan(src, t == 3 ? fs::path() : cache, true, {}, history);
        if (s.records.size() < 20 || !s.diag.warnings.empty()) ++wrong;
      }
    });
  for (auto& r : runs) r.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(set_aside().empty());
  for (int i = 0; i < 20; ++i) fs::remove_all(file(i).parent_path());
  fs::remove_all(cache);
  const Scan last = run();
  EXPECT_EQ(last.records.size(), 30u);
  EXPECT_EQ(last.tokens(), 30u * 11);
}

TEST_F(HistoryTest, DoctorsSummaryOfAStore) {
  append_file(file(0), lines({row(1, 5), claude({.ts = "2025-06-12T08:00:00.000Z", .msg_id = "m2", .out = 5})}));
  run();
  append_file(file(0), lines({row(1, 50)}));  // the same response, larger: one record still
  run();
  const HistorySummary s = summarize_history(history, src);
  EXPECT_TRUE(s.exists);
  EXPECT_EQ(s.problem, "");
  EXPECT_EQ(s.records, 2u);
  EXPECT_EQ(s.bytes, fs::file_size(store));
  EXPECT_EQ(format_timestamp_ms(s.first_ms), "2025-06-10T12:00:00.000Z");
  EXPECT_EQ(format_timestamp_ms(s.last_ms), "2025-06-12T08:00:00.000Z");
  std::string bytes = read_file(store);
  bytes[bytes.size() - 20] ^= 1;
  write_file(store, bytes);
  EXPECT_NE(summarize_history(history, src).problem.find("fails its check"), std::string::npos);
  EXPECT_EQ(read_file(store), bytes);  // looked at, not changed
  EXPECT_FALSE(summarize_history(history, codex_source(home.path())).exists);
}

// Running totals read afresh (no cache, or a recount) add only what the
// history has not counted of the session, whatever made it read afresh.
TEST_F(HistoryTest, RunningTotalsReadAfreshCountOnce) {
  const Source droid = droid_source(home.path());
  const fs::path a = droid.root / "sessions/-w/a1.settings.json", b = droid.root / "sessions/-w/b2.settings.json";
  auto run_droid = [&] { return scan(droid, cache, true, {}, history); };
  write_file(b, droid_settings({.in = 7}));
  write_file(a, droid_settings({.in = 100, .out = 10}));
  EXPECT_EQ(run_droid().tokens(), 117u);
  write_file(a, droid_settings({.in = 300, .out = 30, .cache_read = 1000}));
  EXPECT_EQ(run_droid().tokens(), 1337u);

  fs::remove_all(cache);
  EXPECT_EQ(run_droid().tokens(), 1337u) << "the cache deleted";
  fs::remove_all(cache);
  write_file(a, droid_settings({.in = 400, .out = 40, .cache_read = 1000}));
  EXPECT_EQ(run_droid().tokens(), 1447u) << "the cache deleted, the session grown";
  fs::remove(b);
  EXPECT_EQ(run_droid().tokens(), 1447u) << "another session gone: a recount";
  write_file(a, droid_settings({.in = 5}));
  fs::remove_all(cache);
  EXPECT_EQ(run_droid().tokens(), 1452u) << "totals that fell started again";
  EXPECT_EQ(run_droid().tokens(), 1452u);
}

// A session file moved and grown is read afresh while the files before it
// are kept from the cache; its old path going makes it a recount.
TEST_F(HistoryTest, RunningTotalsMovedBesideKeptFilesCountOnce) {
  const Source droid = droid_source(home.path());
  const fs::path a = droid.root / "sessions/-w/a1.settings.json", b = droid.root / "sessions/-w/b2.settings.json";
  auto run_droid = [&] { return scan(droid, cache, true, {}, history); };
  write_file(a, droid_settings({.in = 7}));
  write_file(b, droid_settings({.in = 100, .out = 10}));
  EXPECT_EQ(run_droid().tokens(), 117u);
  const fs::path moved = droid.root / "sessions/-x/b2.settings.json";
  fs::create_directories(moved.parent_path());
  fs::rename(b, moved);
  write_file(moved, droid_settings({.in = 300, .out = 30}));
  EXPECT_EQ(run_droid().tokens(), 337u);
  EXPECT_EQ(run_droid().tokens(), 337u);
}

}  // namespace
}  // namespace varnel::testing
