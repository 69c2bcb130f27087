// `sync` against an endpoint started by the test on loopback.
#include "varnel/upload/sync.h"
#include "varnel/base/hash.h"
#include "varnel/cache/upload_log.h"
#include "varnel/upload/http.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "base/process.h"
#include "fake_endpoint.h"
#include "fixtures.h"
#include "support/temp_home.h"

extern char** environ;

namespace varnel::testing {
namespace {

using brindlewick::testing::read_file;
using brindlewick::testing::TempHome;
using brindlewick::testing::write_file;
namespace fs = std::filesystem;

std::string rows(int from, int to, std::uint64_t out = 10) {
  std::string text;
  for (int i = from; i < to; ++i)
    text += claude({.ts = "2025-06-10T12:00:00.000Z",
                    .msg_id = "msg_" + std::to_string(i),
                    .req_id = "req_" + std::to_string(i),
                    .in = 1,
                    .out = out,
                    .cache_write = 2,
                    .cache_read = 3}) +
            "\n";
  return text;
}

long mtime_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mtim.tv_sec;
}

class SyncTest : public ::testing::Test {
 public:
  TempHome home;
  FakeEndpoint endpoint;
  Config config;
  fs::path log = home.path() / ".claude/projects/p/s.jsonl";
  fs::path state = home.data_dir() / "state.json";

  SyncTest() {
    config.endpoint = endpoint.url();
    Source c = claude_source(home.path());
    c.token = "tok-claude";
    config.sources = {c, codex_source(home.path())};
  }

  SyncOutcome sync(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                   std::chrono::milliseconds lock_wait = std::chrono::seconds(120)) {
    SyncOptions o;
    o.lock_wait = lock_wait;
    o.home = home.path();
    o.timeout = timeout;
    o.machine = "test-host";
    o.machine_secret = "secret-machine-id";
    o.scan.cache_dir = home.data_dir() / "cache";
    o.scan.history_dir = home.data_dir() / "history";
    Diagnostics diag;
    return run_sync(config, o, diag);
  }

  // config.json for the built varnel: the Claude source with its token.
  void write_config() {
    write_file(
        home.data_dir() / "config.json",
        R"({"endpoint":")" + endpoint.url() +
            R"(","sources":[{"name":"Claude Code","tool":"claude_code","dir":"~/.claude","token":"tok-claude"}]})");
  }

  // How many times the endpoint received each record id.
  std::map<std::string, int> received() {
    std::map<std::string, int> seen;
    for (const auto& q : endpoint.requests())
      for (const auto& rec : q.body["records"]) ++seen[rec["id"].get<std::string>()];
    return seen;
  }

  // A state.json from an earlier sync, an hour old.
  void old_state() {
    write_file(state, "earlier");
    struct timespec ts[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    ::utimensat(AT_FDCWD, state.c_str(), ts, 0);
  }
};

TEST_F(SyncTest, UploadsNewRecordsInBatches) {
  append_file(log, rows(0, 1200));
  old_state();
  const SyncOutcome r = sync();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "uploaded 1200 records (Claude Code 1200)\n");
  EXPECT_EQ(r.err, (std::vector<std::string>{"skipped source \"Codex\" (codex): no upload token"}));
  const auto reqs = endpoint.requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::set<std::string> ids;
  const std::size_t sizes[] = {500, 500, 200};
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    const auto& q = reqs[i];
    EXPECT_EQ(q.authorization, "Bearer tok-claude");
    EXPECT_EQ(q.content_type, "application/json");
    const auto& c = q.body["collector"];
    EXPECT_EQ(c["id"], collector_id("secret-machine-id", config.sources[0]));
    EXPECT_EQ(c["machine"], "test-host");
    EXPECT_EQ(c["tool"], "claude_code");
    EXPECT_EQ(c["source"], "Claude Code");
    ASSERT_EQ(q.body["records"].size(), sizes[i]);
    for (const auto& rec : q.body["records"]) {
      ids.insert(rec["id"].get<std::string>());
      EXPECT_EQ(rec["ts"], "2025-06-10T12:00:00.000Z");
      EXPECT_EQ(rec["model"], "claude-sonnet-4-5");
      EXPECT_EQ(rec["repository"], "api");
      EXPECT_EQ(rec["input"], 1);
      EXPECT_EQ(rec["output"], 10);
      EXPECT_EQ(rec["cacheWrite"], 2);
      EXPECT_EQ(rec["cacheRead"], 3);
      EXPECT_EQ(rec["reasoning"], 0);
      EXPECT_EQ(rec["cacheWrite1h"], 0);
      EXPECT_EQ(rec["webSearches"], 0);
      EXPECT_EQ(rec["total"], 16);
    }
  }
  EXPECT_EQ(ids.size(), 1200u);
  EXPECT_GT(mtime_of(state), 1'700'000'000);
  const auto saved = nlohmann::json::parse(read_file(state));
  EXPECT_EQ(saved["sources"][0]["uploaded"], 1200);

  // Nothing new: one empty batch, whose answer says the token still holds,
  // and the sync still counts as done.
  old_state();
  const SyncOutcome again = sync();
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "up to date: no new usage records to upload\n");
  ASSERT_EQ(endpoint.requests().size(), 4u);
  EXPECT_EQ(endpoint.requests().back().authorization, "Bearer tok-claude");
  EXPECT_EQ(endpoint.requests().back().body["records"], nlohmann::json::array());
  EXPECT_GT(mtime_of(state), 1'700'000'000);

  // Revoked since (on the dashboard, say): the sync with nothing new says so.
  endpoint.answer = [](std::size_t) { return 401; };
  old_state();
  const SyncOutcome revoked = sync();
  EXPECT_EQ(revoked.exit_code, 1);
  ASSERT_EQ(revoked.err.size(), 1u);
  EXPECT_TRUE(revoked.err[0].starts_with("upload failed: HTTP 401 from ")) << revoked.err[0];
  EXPECT_EQ(read_file(state), "earlier");
  endpoint.answer = nullptr;

  // New rows, and a response whose figures grew, go next time, with stable ids.
  append_file(log, rows(1200, 1201) + rows(0, 1, 99));
  EXPECT_EQ(sync().exit_code, 0);
  const auto last = endpoint.requests().back().body["records"];
  ASSERT_EQ(last.size(), 2u);
  std::set<std::string> resent{last[0]["id"].get<std::string>(), last[1]["id"].get<std::string>()};
  EXPECT_EQ(resent.size(), 2u);
  EXPECT_EQ(std::count_if(resent.begin(), resent.end(), [&](const std::string& id) { return ids.contains(id); }), 1);
}

// The hour-long part of the cache writes (inside cacheWrite) and the web
// searches go with each record; a response whose count of either grew is
// sent again even when its tokens did not.
TEST_F(SyncTest, RecordsCarryHourLongWritesAndWebSearches) {
  ClaudeRow row{.in = 4, .out = 30, .cache_write = 3000, .cache_read = 200, .cache_write_1h = 2000};
  append_file(log, lines({claude(row)}));
  ASSERT_EQ(sync().exit_code, 0);
  ASSERT_EQ(endpoint.requests().size(), 1u);
  const auto first = endpoint.requests()[0].body["records"];
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["cacheWrite"], 3000);
  EXPECT_EQ(first[0]["cacheWrite1h"], 2000);
  EXPECT_EQ(first[0]["webSearches"], 0);
  EXPECT_EQ(first[0]["total"], 4 + 30 + 3000 + 200);

  // The same row again, but for its searches: only they can tell it was sent.
  row.web_searches = 3;
  append_file(log, lines({claude(row)}));
  ASSERT_EQ(sync().exit_code, 0);
  ASSERT_EQ(endpoint.requests().size(), 2u);
  const auto second = endpoint.requests()[1].body["records"];
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["id"], first[0]["id"]);
  EXPECT_EQ(second[0]["webSearches"], 3);
  EXPECT_EQ(second[0]["cacheWrite1h"], 2000);
}

// A sync killed mid-save leaves temporaries; under the sync lock no other run
// can be writing them, so the next sync removes them whatever their age.
TEST_F(SyncTest, ASyncRemovesTheTemporariesOfOneThatDied) {
  append_file(log, rows(0, 3));
  ASSERT_EQ(sync().exit_code, 0);
  std::vector<fs::path> left = {home.data_dir() / ".state.json.tmp-77-0",
                                home.data_dir() / ".state.json.tmp-0123456789abcdef"};
  for (const auto& e : fs::directory_iterator(home.data_dir() / "cache"))
    if (e.path().filename().string().starts_with("uploaded-"))
      left.push_back(e.path().parent_path() / ("." + e.path().filename().string() + ".tmp-abcdefabcdefabcd"));
  ASSERT_EQ(left.size(), 3u);
  for (const auto& p : left) write_file(p, "half");
  const fs::path others = home.data_dir() / ".config.json.tmp-77-0";
  write_file(others, "the app's");
  ASSERT_EQ(sync().exit_code, 0);
  for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(others));
}

TEST_F(SyncTest, FailuresLeaveStateAlone) {
  struct Case {
    const char* name;
    std::function<void(SyncTest&)> setup;
    std::string error;  // "{url}" stands for the endpoint
    std::size_t requests;
  };
  const Case cases[] = {
      {"401: a revoked token", [](SyncTest& t) { t.endpoint.answer = [](std::size_t) { return 401; }; },
       "upload failed: HTTP 401 from {url}: the upload token of source \"Claude Code\" was revoked or is unknown "
       "there; set a new one for it (signing in again in the app replaces a token the app made, and makes one for a "
       "source whose token is empty)",
       1},
      {"403: a token of another source", [](SyncTest& t) { t.endpoint.answer = [](std::size_t) { return 403; }; },
       "upload failed: HTTP 403 from {url}: the upload token of source \"Claude Code\" was made for another source; "
       "make one for it on the service (brindlewick-service token add NAME --source 'Claude Code') and set it as "
       "this source's token",
       1},
      {"500 on the second batch",
       [](SyncTest& t) {
         t.endpoint.answer = [before = t.endpoint.requests().size()](std::size_t n) {
           return n == before + 2 ? 500 : 200;
         };
       },
       "upload failed: HTTP 500 from {url}", 2},
      {"no endpoint", [](SyncTest& t) { t.config.endpoint = ""; }, "no endpoint configured", 0},
      {"no token", [](SyncTest& t) { t.config.sources[0].token = ""; }, "no source has an upload token", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncTest& t = *this;
    fs::remove_all(home.data_dir());
    fs::remove_all(home.path() / ".claude");
    append_file(log, rows(0, 700));
    config.endpoint = endpoint.url();
    config.sources[0].token = "tok-claude";
    endpoint.answer = nullptr;
    const std::size_t before = endpoint.requests().size();
    c.setup(t);
    old_state();
    const SyncOutcome r = sync();
    EXPECT_EQ(r.exit_code, 1);
    std::string error = c.error;
    if (auto at = error.find("{url}"); at != std::string::npos) error.replace(at, 5, endpoint.url());
    EXPECT_EQ(r.err, std::vector<std::string>{error});
    EXPECT_EQ(endpoint.requests().size() - before, c.requests);
    EXPECT_EQ(read_file(state), "earlier");
    EXPECT_EQ(mtime_of(state), 1'700'000'000);
  }
  // The batch accepted before the 500 is not sent again.
  fs::remove_all(home.data_dir());
  fs::remove_all(home.path() / ".claude");
  append_file(log, rows(0, 700));
  config.endpoint = endpoint.url();
  config.sources[0].token = "tok-claude";
  const std::size_t before = endpoint.requests().size();
  endpoint.answer = [before](std::size_t n) { return n == before + 2 ? 503 : 200; };
  EXPECT_EQ(sync().exit_code, 1);
  const SyncOutcome retry = sync();
  EXPECT_EQ(retry.exit_code, 0);
  EXPECT_EQ(retry.out, "uploaded 200 records (Claude Code 200)\n");
}

TEST_F(SyncTest, TimeOutAndUnreachableEndpoint) {
  append_file(log, rows(0, 3));
  old_state();
  endpoint.delay = std::chrono::milliseconds(1500);
  const SyncOutcome slow = sync(std::chrono::milliseconds(300));
  EXPECT_EQ(slow.exit_code, 1);
  ASSERT_EQ(slow.err.size(), 1u);
  EXPECT_TRUE(slow.err[0].starts_with("upload failed: ")) << slow.err[0];
  EXPECT_NE(slow.err[0].find("timed out"), std::string::npos) << slow.err[0];
  EXPECT_EQ(read_file(state), "earlier");
  endpoint.delay = std::chrono::milliseconds(0);

  config.endpoint = "http://127.0.0.1:1/ingest";
  const SyncOutcome down = sync();
  EXPECT_EQ(down.exit_code, 1);
  ASSERT_EQ(down.err.size(), 1u);
  EXPECT_TRUE(down.err[0].starts_with("upload failed: ")) << down.err[0];
  EXPECT_NE(down.err[0].find("http://127.0.0.1:1/ingest"), std::string::npos);
  config.endpoint = "ftp://127.0.0.1/ingest";
  EXPECT_EQ(sync().exit_code, 1);
  EXPECT_EQ(read_file(state), "earlier");
}

TEST_F(SyncTest, SyncsAtTheSameTimeSendEachRecordOnce) {
  append_file(log, rows(0, 1200));
  write_config();
  endpoint.delay = std::chrono::milliseconds(150);  // long enough for the runs to overlap
  std::vector<brindlewick::ProcessOutput> runs(3);
  std::vector<std::thread> threads;
  for (auto& r : runs)
    threads.emplace_back([&r] {
      auto out = brindlewick::run_process(VARNEL_BIN, {"sync"}, std::chrono::seconds(60));
      if (out) r = *out;
    });
  for (auto& t : threads) t.join();
  for (const auto& r : runs) EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto seen = received();
  EXPECT_EQ(seen.size(), 1200u);
  for (const auto& [id, times] : seen) ASSERT_EQ(times, 1) << id;
}

TEST_F(SyncTest, ASyncGivesUpWaitingForAnotherOne) {
  append_file(log, rows(0, 3));
  old_state();
  fs::create_directories(home.data_dir() / "cache");
  const int held = ::open((home.data_dir() / "cache/sync.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const SyncOutcome r = sync(std::chrono::seconds(10), std::chrono::milliseconds(300));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, std::vector<std::string>{"another sync is still running; gave up waiting for it after 300 ms"});
  EXPECT_TRUE(endpoint.requests().empty());
  EXPECT_EQ(read_file(state), "earlier");
  ::close(held);
  EXPECT_EQ(sync().exit_code, 0);
  EXPECT_EQ(received().size(), 3u);
}

TEST_F(SyncTest, ASyncThatCannotKeepItsRecordFails) {
  const fs::path cache = home.data_dir() / "cache";
  const std::string record = "uploaded-" + collector_id("secret-machine-id", config.sources[0]) + ".bin";
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::string error;
    bool root_ignores = false;  // permission bits do not stop root
  };
  const Case cases[] = {
      {"a file where the cache folder should be", [&] { write_file(cache, "x"); },
       "cannot use ~/.varnel/cache: File exists (os error 17)"},
      {"a folder where the record should be", [&] { fs::create_directories(cache / record / "x"); },
       "cannot keep the record of what was uploaded in ~/.varnel/cache/" + record + ": Is a directory (os error 21)"},
      {"a read-only cache folder",
       [&] {
         fs::create_directories(cache);
         fs::permissions(cache, fs::perms::owner_read | fs::perms::owner_exec);
       },
       "cannot open ~/.varnel/cache/sync.lock: Permission denied (os error 13)", true},
      {"a read-only cache folder that holds the lock already",
       [&] {
         write_file(cache / "sync.lock", "");
         fs::permissions(cache, fs::perms::owner_read | fs::perms::owner_exec);
       },
       "cannot keep the record of what was uploaded in ~/.varnel/cache/" + record + ": Permission denied (os error 13)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_ignores && ::geteuid() == 0) continue;
    if (fs::exists(cache)) fs::permissions(cache, fs::perms::owner_all);
    fs::remove_all(home.data_dir());
    fs::remove_all(home.path() / ".claude");
    append_file(log, rows(0, 5));
    old_state();
    c.fault();
    const SyncOutcome r = sync();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, std::vector<std::string>{c.error});
    EXPECT_EQ(read_file(state), "earlier");
    // Put right, the sync goes through once and is then up to date.
    fs::permissions(cache, fs::perms::owner_all);
    fs::remove_all(cache);
    EXPECT_EQ(sync().exit_code, 0);
    EXPECT_EQ(sync().out, "up to date: no new usage records to upload\n");
  }
}

TEST_F(SyncTest, ASyncKilledAfterSomeBatchesSendsOnlyTheRestNextTime) {
  for (const std::size_t accepted : {1u, 2u}) {
    SCOPED_TRACE(accepted);
    fs::remove_all(home.data_dir());
    fs::remove_all(home.path() / ".claude");
    append_file(log, rows(0, 1300));  // batches of 500, 500 and 300
    write_config();
    const std::size_t before = endpoint.requests().size();
    std::atomic<pid_t> child{0};
    // The next batch is sent only once the one before was kept: kill the run as it arrives.
    endpoint.answer = [&](std::size_t n) {
      if (n == before + accepted + 1) ::kill(child.load(), SIGKILL);
      return 200;
    };
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(VARNEL_BIN), const_cast<char*>("sync"), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, VARNEL_BIN, &quiet, nullptr, argv, environ), 0);
    child = pid;
    posix_spawn_file_actions_destroy(&quiet);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    endpoint.answer = nullptr;

    const auto first = endpoint.requests();
    const auto again = brindlewick::run_process(VARNEL_BIN, {"sync"}, std::chrono::seconds(60));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->exit_code, 0) << again->err;
    std::set<std::string> kept, resent;
    for (std::size_t i = before; i < before + accepted; ++i)
      for (const auto& rec : first[i].body["records"]) kept.insert(rec["id"].get<std::string>());
    const auto all = endpoint.requests();
    for (std::size_t i = first.size(); i < all.size(); ++i)
      for (const auto& rec : all[i].body["records"]) resent.insert(rec["id"].get<std::string>());
    EXPECT_EQ(kept.size(), accepted * 500);
    EXPECT_EQ(resent.size(), 1300 - accepted * 500);
    EXPECT_EQ(std::count_if(resent.begin(), resent.end(), [&](const std::string& id) { return kept.contains(id); }), 0);
  }
}

TEST(UploadLog, KeepsWhatWasWrittenWhateverBecameOfTheFile) {
  TempHome home;
  const fs::path file = home.path() / "cache/uploaded.bin";
  auto fingerprints = [](std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> v;
    for (std::uint64_t i = from; i < to; ++i) v.push_back(i * 0x9e3779b97f4a7c15ULL);
    return v;
  };
  // The layout of earlier versions: magic, count, fingerprints, checksum of all before it.
  auto whole = [](const std::vector<std::uint64_t>& v) {
    std::string data = "VARNELU1";
    const std::uint64_t n = v.size();
    data.append(reinterpret_cast<const char*>(&n), 8);
    data.append(reinterpret_cast<const char*>(v.data()), v.size() * 8);
    const std::uint64_t sum = hash64(data);
    data.append(reinterpret_cast<const char*>(&sum), 8);
    return data;
  };
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::size_t known;  // fingerprints read back
  };
  const Case cases[] = {
      {"absent", [] {}, 0},
      {"two appended batches",
       [&] {
         auto log = UploadLog::open(file);
         ASSERT_TRUE(log);
         ASSERT_TRUE(log->append(fingerprints(0, 10)));
         ASSERT_TRUE(log->append(fingerprints(10, 25)));
       },
       25},
      {"the last batch cut short",
       [&] {
         auto log = UploadLog::open(file);
         ASSERT_TRUE(log->append(fingerprints(0, 10)));
         ASSERT_TRUE(log->append(fingerprints(10, 25)));
         fs::resize_file(file, fs::file_size(file) - 9);
       },
       10},
      {"the earlier layout", [&] { write_file(file, whole(fingerprints(0, 7))); }, 7},
      {"damaged", [&] { write_file(file, "VARNELU2" + std::string(40, '\x5a')); }, 0},
      {"damaged in the earlier layout",
       [&] {
         std::string data = whole(fingerprints(0, 7));
         data[20] ^= 1;
         write_file(file, data);
       },
       0},
      {"many batches, compacted",
       [&] {
         auto log = UploadLog::open(file);
         for (std::uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(log->append(fingerprints(i * 3, i * 3 + 3)));
         ASSERT_TRUE(log->compact());
       },
       300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file.parent_path());
    c.setup();
    auto log = UploadLog::open(file);
    ASSERT_TRUE(log) << log.error();
    EXPECT_EQ(log->size(), c.known);
    for (auto fp : fingerprints(0, c.known)) ASSERT_TRUE(log->contains(fp));
    // What is appended now is read back after what was there.
    ASSERT_TRUE(log->append(fingerprints(1000, 1003)));
    auto reread = UploadLog::open(file);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->size(), c.known + 3);
  }
}

TEST_F(SyncTest, MessagesShowTheEndpointWithoutItsCredentials) {
  append_file(log, rows(0, 3));
  const std::string base = endpoint.url();  // http://127.0.0.1:<port>/ingest
  const std::string with_secrets = "http://ada:hunter2@" + base.substr(7) + "?key=s3cret#frag";
  config.endpoint = with_secrets;
  endpoint.answer = [](std::size_t) { return 500; };
  const SyncOutcome refused = sync();
  EXPECT_EQ(refused.err, std::vector<std::string>{"upload failed: HTTP 500 from " + base});
  endpoint.answer = nullptr;
  ASSERT_EQ(sync().exit_code, 0);
  EXPECT_EQ(nlohmann::json::parse(read_file(state))["endpoint"], base);
  config.endpoint = "http://ada:hunter2@127.0.0.1:1/ingest?key=s3cret";
  append_file(log, rows(3, 4));
  const SyncOutcome down = sync();
  ASSERT_EQ(down.err.size(), 1u);
  EXPECT_NE(down.err[0].find("http://127.0.0.1:1/ingest"), std::string::npos) << down.err[0];
  for (const char* secret : {"ada", "hunter2", "s3cret"}) EXPECT_EQ(down.err[0].find(secret), std::string::npos);
}

TEST_F(SyncTest, ALostLedgerSendsTheSameIdsAgain) {
  append_file(log, rows(0, 5));
  ASSERT_EQ(sync().exit_code, 0);
  fs::remove_all(home.data_dir() / "cache");
  ASSERT_EQ(sync().exit_code, 0);
  const auto reqs = endpoint.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body["records"], reqs[1].body["records"]);
}

// A record the history keeps after its log is gone was sent when a sync
// first read it, or is sent by the next one if none has; never twice.
TEST_F(SyncTest, RecordsOnlyInTheHistoryAreSentOnce) {
  append_file(log, rows(0, 3));
  ASSERT_EQ(sync().exit_code, 0);
  const fs::path other = home.path() / ".claude/projects/q/t.jsonl";
  append_file(other, rows(3, 5));
  scan(config.sources[0], home.data_dir() / "cache", true, {}, home.data_dir() / "history");  // varnel stats
  fs::remove(log);
  fs::remove(other);
  ASSERT_EQ(sync().exit_code, 0);
  ASSERT_EQ(sync().exit_code, 0);
  const auto seen = received();
  EXPECT_EQ(seen.size(), 5u);
  for (const auto& [id, times] : seen) EXPECT_EQ(times, 1) << id;
  // The last sync had nothing new: its batch is the token's check alone.
  ASSERT_EQ(endpoint.requests().size(), 3u);
  EXPECT_EQ(endpoint.requests()[1].body["records"].size(), 2u);
  EXPECT_EQ(endpoint.requests()[2].body["records"].size(), 0u);
}

TEST(CollectorId, StableAndOpaque) {
  TempHome home;
  const Source a = claude_source(home.path()), b = codex_source(home.path());
  const std::string id = collector_id("0123456789abcdef", a);
  EXPECT_EQ(id, collector_id("0123456789abcdef", a));
  EXPECT_NE(id, collector_id("0123456789abcdef", b));
  EXPECT_NE(id, collector_id("another machine", a));
  EXPECT_EQ(id.size(), 34u);
  EXPECT_TRUE(id.starts_with("c_"));
  EXPECT_EQ(id.find("0123456789abcdef"), std::string::npos);
}

TEST(CollectorId, OneFolderOneIdHoweverItIsWritten) {
  // The ids earlier versions gave plainly written folders: existing histories must keep them.
  struct Folder {
    const char* root;
    const char* id;
  };
  const Folder claude{"/home/u/.claude", "c_2e356c82130d5372964d8716fefda57f"},
      codex{"/home/u/.codex", "c_810710db7f62eff74848083f20418271"},
      home_folder{"/home/u", "c_dd9fed379390bcfe6474d043c809657b"};
  struct Case {
    const char* tool;
    const char* dir;
    const char* home;
    Folder want;
  };
  const Case cases[] = {
      {"claude_code", "~/.claude", "/home/u", claude},
      {"claude_code", "~/.claude/", "/home/u", claude},
      {"claude_code", "~/.claude", "/home/u/", claude},
      {"claude_code", "/home/u/./.claude", "/home/u", claude},
      {"claude_code", "/home/u//.claude//", "/home/u", claude},
      {"claude_code", "/home/u/src/../.claude", "/home/u", claude},
      {"claude_code", ".claude", "/home/u", claude},
      {"claude_code", "./.claude/", "/home/u", claude},
      {"codex", "~/.codex", "/home/u", codex},
      {"codex", "/home/u/.codex/.", "/home/u", codex},
      {"claude_code", "~", "/home/u", home_folder},
      {"claude_code", "~/", "/home/u/", home_folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.dir + " in " + c.home);
    Source s;
    s.tool = c.tool;
    s.kind = tool_from_name(c.tool);
    s.dir = c.dir;
    s.root = expand_dir(c.dir, c.home);
    EXPECT_EQ(s.root, fs::path(c.want.root)) << "one cache for every spelling";
    EXPECT_EQ(collector_id("0123456789abcdef", s), c.want.id);
  }
}

TEST(MachineName, TheVariableNamesTheMachine) {
  ASSERT_EQ(::setenv("VARNEL_MACHINE", "build-box-2", 1), 0);
  EXPECT_EQ(machine_name(), "build-box-2");
  ASSERT_EQ(::setenv("VARNEL_MACHINE", "", 1), 0);
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(machine_name(), host);
}

}  // namespace
}  // namespace varnel::testing

namespace varnel::testing {
namespace {

// Ids and fingerprints of records that older versions sent: the service
// keys records by id and the upload log by fingerprint, so a change to
// either for the same figures would send every record again as new.
TEST(UploadIdentity, OlderRecordsKeepTheirIdsAndFingerprints) {
  TempHome home;
  const Source claude_src = claude_source(home.path());
  const Source codex_src = codex_source(home.path());
  append_file(claude_src.root / "projects/p/s.jsonl",
              lines({claude({.in = 10, .out = 20, .cache_write = 30, .cache_read = 40})}));
  append_file(codex_src.root / "sessions/2025/06/10/rollout-2025-06-10T09-00-00-s.jsonl",
              lines({codex_meta("s-1", "/w"), codex_turn("gpt-5"),
                     codex_tokens("2025-06-10T09:01:00Z", {1000, 400, 100, 40}, {1000, 400, 100, 40})}));
  // As the collector before hour-long writes and web searches gave them.
  const std::tuple<const Source*, const char*, std::uint64_t> cases[] = {
      {&claude_src, "af62c1a3fd4bbdbcd5356d50340875d2", 0x9dcdd22f8a22d06bull},
      {&codex_src, "2691fab9ab627a2826f63b0a9a44c2a1", 0x5643b4c487e04be3ull},
  };
  for (const auto& [src, id, fingerprint] : cases) {
    SCOPED_TRACE(src->tool);
    const Scan s = scan(*src);
    ASSERT_EQ(s.records.size(), 1u);
    const RawRecord& r = s.records[0];
    EXPECT_EQ(to_hex(r.id), id);
    EXPECT_EQ(upload_fingerprint(r, s.data.strings.at(r.model), "repo"), fingerprint);
  }
}

}  // namespace
}  // namespace varnel::testing
