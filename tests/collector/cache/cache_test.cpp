// The cache: a second run reads only what changed, and no state of the cache
// file can make a run wrong.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <thread>

#include "base/unique_fd.h"
#include "fixtures.h"
#include "support/temp_home.h"
#include "varnel/cache/store.h"
#include "varnel/logs/log_parser.h"

namespace varnel::testing {
namespace {

using brindlewick::testing::TempHome;
namespace fs = std::filesystem;

// Kept once made: the tests ask for the same tens of thousands of rows again,
// and building each through the JSON library is most of their time under ASan.
const std::string& row(int i, std::uint64_t out = 10) {
  static std::map<std::pair<int, std::uint64_t>, std::string> made;
  auto [it, fresh] = made.try_emplace({i, out});
  if (fresh)
    it->second =
        claude({.msg_id = "msg_" + std::to_string(i), .req_id = "req_" + std::to_string(i), .in = 1, .out = out});
  return it->second;
}

void set_mtime(const fs::path& p, long sec) {
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

class CacheTest : public ::testing::Test {
 protected:
  TempHome home;
  Source src = claude_source(home.path());
  fs::path cache = home.path() / ".varnel" / "cache";
  fs::path log = src.root / "projects" / "p" / "s.jsonl";

  void expect_same_as_fresh(const Scan& cached) {
    const Scan fresh = scan(src);
    EXPECT_EQ(cached.data.aggregates.size(), fresh.data.aggregates.size());
    EXPECT_EQ(cached.tokens(), fresh.tokens());
    std::uint64_t records = 0;
    for (const auto& a : cached.data.aggregates) records += a.records;
    EXPECT_EQ(records, fresh.records.size());
  }
};

TEST_F(CacheTest, ReadsOnlyWhatWasAppended) {
  append_file(log, lines({row(1), row(2)}));
  append_file(src.root / "projects/q/t.jsonl", lines({row(3)}));
  const Scan first = scan(src, cache);
  EXPECT_EQ(first.report.files_read, 2u);
  EXPECT_TRUE(first.report.cache_written);

  const std::string more = lines({row(4), row(5, 20)});
  append_file(log, more);
  const Scan second = scan(src, cache);
  EXPECT_TRUE(second.report.cache_used);
  EXPECT_EQ(second.report.files_read, 1u);
  EXPECT_EQ(second.report.bytes_read, more.size());
  EXPECT_EQ(second.records.size(), 5u);
  expect_same_as_fresh(second);

  const Scan third = scan(src, cache);
  EXPECT_EQ(third.report.files_read, 0u);
  EXPECT_FALSE(third.report.cache_written);
  EXPECT_EQ(third.tokens(), second.tokens());
}

TEST_F(CacheTest, ManyNewRecordsFoldIntoANewLedgerBase) {
  auto ids_files = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(cache))
      if (e.path().extension() == ".ids") names.push_back(e.path().filename().string());
    return names;
  };
  append_file(log, lines({row(1), row(2)}));
  scan(src, cache);
  const auto before = ids_files();
  ASSERT_EQ(before.size(), 1u);
  std::string many;
  for (int i = 3; i < 5003; ++i) many += row(i) + "\n";
  append_file(log, many);
  const Scan grown = scan(src, cache, false);
  EXPECT_FALSE(grown.report.recounted);
  const auto after = ids_files();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after, before);
  // Replacing a record that now sits in the new base.
  append_file(log, lines({row(1, 1000), row(4000, 500), row(6000)}));
  const Scan s = scan(src, cache, false);
  EXPECT_EQ(s.tokens(), 5003u * 11 + 990 + 490);
  expect_same_as_fresh(s);
}

TEST_F(CacheTest, AStreamedResponseFinishedLaterKeepsItsFinalFigures) {
  append_file(log, lines({row(1, 5), row(1, 7)}));
  EXPECT_EQ(scan(src, cache).tokens(), 8u);
  append_file(log, lines({row(1, 300)}));
  const Scan s = scan(src, cache);
  EXPECT_EQ(s.records.size(), 1u);
  EXPECT_EQ(s.tokens(), 301u);
}

// The sums are split by each model's long-context threshold: another
// threshold splits them anew, from the record log, and a response's rows
// replace one another within the tier they fall in.
TEST_F(CacheTest, SumsFollowTheLongContextThresholdsInForce) {
  // Input sides of 150010 and 50010 tokens.
  append_file(log, lines({claude({.msg_id = "big", .in = 10, .out = 5, .cache_read = 150000}),
                          claude({.msg_id = "small", .in = 10, .out = 5, .cache_read = 50000})}));
  auto above = [](std::uint64_t n) {
    return [n](std::string_view model) -> std::uint64_t { return model == "claude-sonnet-4-5" ? n : 0; };
  };
  // Tokens summed at the long tier.
  auto long_tokens = [](const Scan& s) {
    std::uint64_t n = 0;
    for (const auto& a : s.data.aggregates)
      if (a.long_context) n += a.tokens.total();
    return n;
  };
  struct Step {
    const char* name;
    LongContextThresholds thresholds;
    std::uint64_t long_tokens;
    bool recounted;
  };
  const Step steps[] = {
      {"no tiers", {}, 0, true},
      {"a tier below the big request", above(100000), 150015, true},
      {"the same again", above(100000), 150015, false},
      {"a tier above both", above(200000), 0, true},
      {"a tier below both", above(1000), 150015 + 50015, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const Scan s = scan(src, cache, true, step.thresholds);
    EXPECT_EQ(long_tokens(s), step.long_tokens);
    EXPECT_EQ(s.tokens(), 150015u + 50015);
    EXPECT_EQ(s.report.recounted, step.recounted);
    EXPECT_EQ(s.report.files_read, &step == steps ? 1u : 0u);
  }
  // A streamed response whose rows are all above the threshold counts once, with its final figures.
  append_file(log, lines({claude({.msg_id = "big", .in = 10, .out = 90, .cache_read = 150000})}));
  const Scan s = scan(src, cache, true, above(1000));
  EXPECT_EQ(long_tokens(s), 150100u + 50015);
  EXPECT_EQ(s.tokens(), 150100u + 50015);
  EXPECT_EQ(s.data.aggregates.size(), 1u);
}

TEST_F(CacheTest, APartLineIsReadOnceItIsWhole) {
  const std::string full = row(2);
  append_file(log, lines({row(1)}) + full.substr(0, 30));
  EXPECT_EQ(scan(src, cache).records.size(), 1u);
  append_file(log, full.substr(30) + "\n");
  const Scan s = scan(src, cache);
  EXPECT_EQ(s.records.size(), 2u);
  EXPECT_EQ(s.diag.malformed_lines, 0u);
}

TEST_F(CacheTest, CodexStateCarriesAcrossAppends) {
  const Source codex = codex_source(home.path());
  const fs::path f = codex.root / "sessions/2025/06/10/rollout-2025-06-10T09-00-00-s.jsonl";
  const Figures a{100, 0, 10, 0}, ab{300, 0, 30, 0};
  append_file(f, lines({codex_meta("s", "/w"), codex_turn("gpt-5"), codex_tokens("2025-06-10T09:01:00Z", a, a)}));
  EXPECT_EQ(scan(codex, cache).tokens(), 110u);
  // Re-emitted totals after the append must still be known as such, and the
  // model set before the append still applies.
  append_file(f, lines({codex_tokens("2025-06-10T09:01:30Z", a, a),
                        codex_tokens("2025-06-10T09:02:00Z", ab, {200, 0, 20, 0})}));
  const Scan s = scan(codex, cache);
  EXPECT_EQ(s.report.files_read, 1u);
  EXPECT_EQ(s.tokens(), 330u);
  ASSERT_EQ(s.records.size(), 2u);
  EXPECT_EQ(s.data.strings.at(s.records[1].model), "gpt-5");
}

TEST_F(CacheTest, AForkReadBeforeItsParentIsCountedOnceTheParentArrives) {
  const Source codex = codex_source(home.path());
  const fs::path dir = codex.root / "sessions/2025/06/10";
  const Figures a{100, 0, 10, 0}, ab{300, 0, 30, 0}, b{200, 0, 20, 0}, abc{340, 0, 35, 0}, c{40, 0, 5, 0};
  const std::string parent = lines(
      {codex_meta("P", "/w"), codex_tokens("2025-06-10T09:01:00Z", a, a), codex_tokens("2025-06-10T09:02:00Z", ab, b)});
  const std::string child =
      lines({codex_meta("C", "/w", "P"), codex_meta("P", "/w"), codex_tokens("2025-06-10T10:00:00Z", a, a),
             codex_tokens("2025-06-10T10:00:00Z", ab, b), codex_tokens("2025-06-10T10:05:00Z", abc, c)});
  append_file(dir / "rollout-2025-06-10T10-00-00-C.jsonl", child);
  EXPECT_EQ(scan(codex, cache).tokens(), 110u + 220u + 45u);  // no parent: all of it counts
  append_file(dir / "rollout-2025-06-10T09-00-00-P.jsonl", parent);
  const Scan s = scan(codex, cache);
  EXPECT_EQ(s.tokens(), 110u + 220u + 45u);
  EXPECT_EQ(s.records.size(), 3u);
  // The parent goes on after the fork: its new event counts, the copies still do not.
  append_file(dir / "rollout-2025-06-10T09-00-00-P.jsonl",
              lines({codex_tokens("2025-06-10T11:00:00Z", {400, 0, 40, 0}, {100, 0, 10, 0})}));
  const Scan later = scan(codex, cache);
  EXPECT_EQ(later.tokens(), 110u + 220u + 45u + 110u);
  const Scan fresh = scan(codex);
  EXPECT_EQ(fresh.tokens(), later.tokens());
}

TEST_F(CacheTest, AFileRewrittenInPlaceIsReadAgain) {
  struct Case {
    const char* name;
    std::string before, after;
  };
  const Case cases[] = {
      {"shorter", lines({row(1), row(2), row(3)}), lines({row(7)})},
      {"same length, other content", lines({row(1, 10)}), lines({row(8, 10)})},
      {"longer, other start", lines({row(1)}), lines({row(9), row(1), row(2)})},
      {"longer, same start, other bytes before the old end", lines({row(1), row(2), row(3, 10)}),
       lines({row(1), row(2), row(3, 20), row(4)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(src.root);
    append_file(log, c.before);
    set_mtime(log, 1'700'000'000);
    scan(src, cache);
    {
      std::ofstream out(log, std::ios::binary | std::ios::trunc);  // same file, same inode
      out << c.after;
    }
    set_mtime(log, 1'700'000'100);
    const Scan s = scan(src, cache);
    expect_same_as_fresh(s);
    EXPECT_EQ(s.report.files_read, 1u);
  }
}

// The edge hashes are taken from the bytes as the read passes them; they
// must be those of the file where the read ended, however the read went.
TEST_F(CacheTest, EdgeHashesOfAReadAreThoseOfTheFile) {
  const std::string unterminated = row(1);                        // whole JSON, counted
  const std::string partial = row(2).substr(0, 50);               // still being written
  const std::string user = claude({.type = "user", .usage = false});
  struct Case {
    int rows;           // before the end
    std::string end;    // after them
    int offset_rows;    // read from after this many rows
  };
  const Case cases[] = {
      {0, "", 0},       {0, unterminated, 0},   {0, partial, 0},     {1, "", 0},    {9, "", 0},         {10, "", 0},
      {11, partial, 0}, {11, unterminated, 0},  {25, "", 0},         {9000, "", 0}, {9000, partial, 0}, {3, "", 1},
      {25, "", 1},      {25, unterminated, 12}, {9000, partial, 20},
  };
  const fs::path file = src.root / "projects/p/edges.jsonl";
  brindlewick::testing::write_file(file, "");
  const brindlewick::UniqueFd root(::open(src.root.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(root);
  LogParser parser;
  FileParse got;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows, offset after " + std::to_string(c.offset_rows) + ", end " +
                 std::to_string(c.end.size()));
    std::string text;
    std::uint64_t offset = 0;
    for (int i = 0; i < c.rows; ++i) {
      if (i == c.offset_rows && i > 0) offset = text.size();
      text += (i % 3 ? row(i) : user) + "\n";
    }
    if (c.offset_rows == c.rows && c.rows > 0) offset = text.size();
    text += c.end;
    brindlewick::testing::write_file(file, text);
    parser.parse(root.get(), "projects/p/edges.jsonl", Tool::kClaudeCode, offset, 0, {}, "", text.size(), got);
    ASSERT_FALSE(got.unreadable);
    EXPECT_EQ(got.end_offset, c.end == partial ? text.size() - partial.size() : text.size());
    std::uint64_t head = 0, tail = 0;
    ASSERT_TRUE(edge_hashes(file, got.end_offset, head, tail));
    EXPECT_TRUE(got.edges_ok);
    EXPECT_EQ(got.head_hash, head);
    EXPECT_EQ(got.tail_hash, tail);
  }
}

// Only the new bytes are read, whether the file and what is added are
// shorter or longer than the bytes hashed at each end.
TEST_F(CacheTest, AGrowingFileIsReadOnlyForWhatIsNew) {
  const std::pair<int, int> cases[] = {{1, 1}, {5, 5}, {9, 1}, {11, 30}, {30, 3000}, {3000, 2}};
  for (const auto& [before, added] : cases) {
    SCOPED_TRACE(std::to_string(before) + " rows, then " + std::to_string(added));
    fs::remove_all(src.root);
    fs::remove_all(cache);
    std::string first, more;
    for (int i = 0; i < before; ++i) first += row(i) + "\n";
    for (int i = before; i < before + added; ++i) more += row(i) + "\n";
    append_file(log, first);
    scan(src, cache, false);
    append_file(log, more);
    const Scan s = scan(src, cache, false);
    EXPECT_FALSE(s.report.recounted);
    EXPECT_EQ(s.report.bytes_read, more.size());
    EXPECT_EQ(s.tokens(), 11u * static_cast<std::uint64_t>(before + added));
  }
}

// A recount writes the new log as it goes and keeps only its latest records
// at hand: a response met again far later is compared with its first record
// read back from the log.
TEST_F(CacheTest, AResponseMetAgainFarLaterIsComparedWithItsRecordOnDisk) {
  std::string many;
  for (int i = 2; i < 12000; ++i) many += row(i) + "\n";
  append_file(src.root / "projects/a/s.jsonl", lines({row(1, 500)}));
  append_file(src.root / "projects/m/s.jsonl", many);
  // Smaller than the first: the first stays; a tie keeps the earliest row's day.
  append_file(
      src.root / "projects/z/s.jsonl",
      lines({row(1, 400),
             claude({.ts = "2025-06-11T12:00:00.000Z", .msg_id = "msg_2", .req_id = "req_2", .in = 1, .out = 10})}));
  const std::uint64_t expected = 501 + 11998u * 11;
  const Scan cold = scan(src, cache);
  EXPECT_TRUE(cold.report.recounted);
  EXPECT_EQ(cold.tokens(), expected);
  EXPECT_EQ(cold.records.size(), 11999u);
  expect_same_as_fresh(cold);
  for (const auto& r : cold.records) EXPECT_EQ(r.ts_ms, cold.records.front().ts_ms);
  // Now the larger one comes, in a file read before the others.
  append_file(src.root / "projects/0/s.jsonl", lines({row(1, 900)}));
  fs::remove(src.root / "projects/m/s.jsonl");  // a recount, with the first record in the old log
  const Scan again = scan(src, cache);
  EXPECT_TRUE(again.report.recounted);
  EXPECT_EQ(again.tokens(), 901u + 11);
  expect_same_as_fresh(again);
}

// Files are read on two threads (above a few megabytes; here at once) and
// their results taken in file order, some parked while an earlier file is
// still read: the counts must be those of one thread reading them in turn.
TEST_F(CacheTest, ReadOnTwoThreadsAsOnOne) {
  for (int f = 0; f < 200; ++f) {
    std::string text;
    // Each file repeats some of the previous file's responses, larger or not;
    // file sizes vary, so that the threads run ahead of each other.
    for (int i = f * 10 - 3; i < f * 10 + 10; ++i) {
      if (i < 0) continue;
      text += claude({.msg_id = "msg_" + std::to_string(i),
                      .req_id = "r",
                      .in = 1,
                      .out = static_cast<std::uint64_t>(10 + (i % 7) * (f % 3)),
                      .cwd = "/w/" + std::to_string(f % 5)}) +
              "\n";
      text +=
          claude({.type = "user", .cwd = std::string(static_cast<std::size_t>(f % 11) * 300, 'x'), .usage = false}) +
          "\n";
    }
    append_file(src.root / ("projects/p" + std::to_string(f % 7) + "/s" + std::to_string(f) + ".jsonl"), text);
  }
  auto run = [&](unsigned threads, const fs::path& cache_dir) {
    Scan s;
    CollectOptions o;
    o.threads = threads;
    o.shared_from = 0;
    o.cache_dir = cache_dir;
    o.want_records = true;
    s.data = collect_source(src, o, s.diag, &s.report);
    return s;
  };
  auto same = [](const Scan& a, const Scan& b) {
    ASSERT_EQ(a.data.aggregates.size(), b.data.aggregates.size());
    for (std::size_t i = 0; i < a.data.aggregates.size(); ++i) {
      const Aggregate &x = a.data.aggregates[i], &y = b.data.aggregates[i];
      EXPECT_EQ(std::tie(x.bucket, x.model, x.place, x.records, x.tokens.input, x.tokens.output),
                std::tie(y.bucket, y.model, y.place, y.records, y.tokens.input, y.tokens.output));
    }
    EXPECT_EQ(a.data.strings.all(), b.data.strings.all());
    ASSERT_EQ(a.data.records.size(), b.data.records.size());
    for (std::size_t i = 0; i < a.data.records.size(); ++i) EXPECT_EQ(a.data.records[i].id, b.data.records[i].id);
  };
  const Scan one = run(1, {});
  EXPECT_EQ(one.data.records.size(), 200u * 10);
  same(run(2, {}), one);
  const Scan cold = run(2, cache);
  EXPECT_TRUE(cold.report.recounted);
  same(cold, one);
  same(run(2, cache), one);
}

TEST_F(CacheTest, DeletedAndMovedFiles) {
  append_file(log, lines({row(1)}));
  append_file(src.root / "projects/q/t.jsonl", lines({row(2), row(3)}));
  EXPECT_EQ(scan(src, cache).records.size(), 3u);
  fs::remove(src.root / "projects/q/t.jsonl");
  EXPECT_EQ(scan(src, cache).records.size(), 1u);
  fs::create_directories(src.root / "projects/moved");
  fs::rename(log, src.root / "projects/moved/s.jsonl");
  const Scan moved = scan(src, cache);
  EXPECT_EQ(moved.records.size(), 1u);
  EXPECT_EQ(moved.report.files_read, 0u);  // known by its identity
}

TEST_F(CacheTest, ADamagedCacheIsIgnoredAndRebuilt) {
  append_file(log, lines({row(1), row(2, 5)}));
  const Scan good = scan(src, cache);
  const fs::path index = SourceStore(cache, src).index_path();
  const std::string bytes = brindlewick::testing::read_file(index);
  ASSERT_GT(bytes.size(), 100u);
  std::string flipped = bytes;
  flipped[bytes.size() / 2] ^= 0x40;
  const std::string damages[] = {"", "garbage", bytes.substr(0, bytes.size() / 2), flipped,
                                 std::string(bytes.size(), '\0')};
  for (const auto& d : damages) {
    SCOPED_TRACE(d.size());
    brindlewick::testing::write_file(index, d);
    const Scan s = scan(src, cache);
    EXPECT_FALSE(s.report.cache_used);
    EXPECT_TRUE(s.report.cache_written);
    EXPECT_EQ(s.tokens(), good.tokens());
    EXPECT_TRUE(SourceStore(cache, src).load_index());
  }
}

// Entries as small as they can be are not taken for damage, and a file's
// carried state comes back only where there was one.
TEST(IndexTest, FileEntriesComeBackAsWritten) {
  Index ix;
  ix.files.resize(200);
  ix.files[1].rel = "sessions/rollout-1.jsonl";
  ix.files[1].carried = std::make_unique<CarriedState>();
  ix.files[1].carried->has_prev = true;
  ix.files[1].carried->prev_total = {5, 0, 0, 0, 0, 9};
  ix.files[2].carried = std::make_unique<CarriedState>();
  ix.files[2].carried->limits.seen = true;
  ix.files[2].carried->limits.primary.used_percent = 42.5;
  const fs::path root = "/home/u/.codex";
  const auto back = decode_index(encode_index(ix, Tool::kCodex, root), Tool::kCodex, root);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->files.size(), 200u);
  EXPECT_FALSE(back->files[0].carried);
  EXPECT_EQ(back->files[1].rel, "sessions/rollout-1.jsonl");
  ASSERT_TRUE(back->files[1].carried);
  EXPECT_TRUE(back->files[1].carried->has_prev);
  EXPECT_EQ(back->files[1].carried->prev_total[5], 9u);
  ASSERT_TRUE(back->files[2].carried);
  EXPECT_EQ(back->files[2].carried->limits.primary.used_percent, 42.5);
}

TEST_F(CacheTest, ADamagedRecordLogIsNoticedWhenRead) {
  // The log holds the records, the ledger base which record counts for each
  // response, the index the sums. Each has its own check: damaged alone, each
  // must be noticed by its own.
  const std::vector<std::string> damages[] = {{".log"}, {".ids"}, {".log", ".ids"}};
  for (const auto& damaged : damages) {
    SCOPED_TRACE(damaged.front() + (damaged.size() > 1 ? " and " + damaged.back() : ""));
    fs::remove_all(cache);
    fs::remove_all(src.root);
    append_file(log, lines({row(1, 5), row(2, 5)}));
    const Scan good = scan(src, cache);
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(cache)) {
      if (std::find(damaged.begin(), damaged.end(), e.path().extension()) == damaged.end()) continue;
      std::string bytes = brindlewick::testing::read_file(e.path());
      for (std::size_t i = 20; i < bytes.size(); i += 7) bytes[i] ^= 0x5a;
      brindlewick::testing::write_file(e.path(), bytes);
      ++files;
    }
    ASSERT_EQ(files, damaged.size());
    // The sums in the index are sound, and a run that reads no record uses them.
    const Scan sums = scan(src, cache, false);
    EXPECT_EQ(sums.tokens(), good.tokens());
    EXPECT_FALSE(sums.report.recounted);
    // A grown response must be compared with the damaged record: all is counted again.
    append_file(log, lines({row(1, 50)}));
    const Scan s = scan(src, cache, false);
    EXPECT_EQ(s.tokens(), 51u + 6u);
    EXPECT_TRUE(s.report.recounted);
    expect_same_as_fresh(s);
    EXPECT_EQ(scan(src, cache).records.size(), 2u);
  }
  // A log cut short is no log at all.
  for (const auto& e : fs::directory_iterator(cache))
    if (e.path().extension() == ".log") fs::resize_file(e.path(), 20);
  EXPECT_EQ(scan(src, cache).tokens(), 57u);
  // A cache folder that cannot be used does not stop the run.
  fs::remove_all(cache);
  brindlewick::testing::write_file(cache, "a file where the folder should be");
  EXPECT_EQ(scan(src, cache).tokens(), 57u);
}

// The index is written beside and renamed over: a run killed in between leaves
// a temporary, which the next run, holding the cache lock, removes.
TEST_F(CacheTest, TemporariesOfARunThatDiedAreRemoved) {
  append_file(log, lines({row(1)}));
  scan(src, cache);
  const std::string stem = SourceStore(cache, src).index_path().stem().string();
  const fs::path left[] = {cache / ("." + stem + ".tmp-1234-0"), cache / ("." + stem + ".tmp-0123456789abcdef")};
  for (const auto& p : left) brindlewick::testing::write_file(p, "half an index");
  const fs::path others = cache / ".source-0000000000000000.tmp-1-0";  // another source's: its own run's
  brindlewick::testing::write_file(others, "x");
  append_file(log, lines({row(2)}));
  EXPECT_EQ(scan(src, cache).records.size(), 2u);
  for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(others));
}

TEST_F(CacheTest, RunsAtTheSameTimeLeaveAValidCache) {
  for (int i = 0; i < 20; ++i) append_file(src.root / ("projects/p" + std::to_string(i) + "/s.jsonl"), lines({row(i)}));
  std::vector<std::thread> runs;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    runs.emplace_back([&, t] {
      for (int k = 0; k < 10; ++k) {
        if (t == 0) append_file(src.root / "projects/p0/s.jsonl", lines({row(100 + k)}));
        const Scan s = scan(src, cache);
        if (s.records.size() < 20) ++wrong;
      }
    });
  for (auto& r : runs) r.join();
  EXPECT_EQ(wrong.load(), 0);
  const Scan last = scan(src, cache);
  EXPECT_EQ(last.records.size(), 30u);
  expect_same_as_fresh(last);
  EXPECT_TRUE(SourceStore(cache, src).load_index());
  // No temporary files are left behind.
  for (const auto& e : fs::directory_iterator(cache)) EXPECT_EQ(e.path().filename().string().front(), 's');
}

}  // namespace
}  // namespace varnel::testing
