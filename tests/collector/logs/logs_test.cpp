// What counts in the logs: table-driven over small fixture folders.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>

#include "fixtures.h"
#include "support/temp_home.h"
#include "varnel/base/clock.h"

namespace varnel::testing {
namespace {

using brindlewick::testing::TempHome;
namespace fs = std::filesystem;

// One row of the tables that run_cases works through. tokens is the sum over the whole scan, not a
// figure for each record. The two defaults are assertions as well: a case that leaves out
// malformed and not_utf8 claims that no line was skipped, so a reader that starts to report a
// harmless line fails here even if its totals stay right.
struct LogCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // path under the source folder, content
  std::size_t records;
  std::uint64_t tokens;
  std::uint64_t malformed = 0;
  std::uint64_t not_utf8 = 0;
};

using MakeSource = Source (*)(const fs::path& home, const std::string& name);

// Scans each case three times in a home of its own: without a cache, with an empty cache, and with
// the cache the second scan filled. Any reader that takes its source from a MakeSource function
// can share this loop. Paths in files are relative to the source's root, so a case decides by its
// paths alone whether a file is one the reader should find.
void run_cases(const std::vector<LogCase>& cases, MakeSource make_source) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const Source src = make_source(home.path(), "");
    for (const auto& [rel, text] : c.files) append_file(src.root / rel, text);
    const Scan s = scan(src);
    EXPECT_EQ(s.records.size(), c.records);
    EXPECT_EQ(s.tokens(), c.tokens);
    EXPECT_EQ(s.diag.malformed_lines, c.malformed);
    EXPECT_EQ(s.diag.non_utf8_lines, c.not_utf8);
    // The cache must not change the answer.
    const fs::path cache = home.path() / "cache";
    // The cold scan has to come first, since it fills the folder that the warm one answers from.
    // Both use the same files as the plain scan above, so a difference in tokens can only come
    // from storing the figures or loading them again.
    const Scan cold = scan(src, cache);
    const Scan warm = scan(src, cache);
    EXPECT_EQ(cold.tokens(), c.tokens);
    EXPECT_EQ(warm.tokens(), c.tokens);
    EXPECT_EQ(warm.records.size(), c.records);
    // Equal totals alone would not show that the cache was used, because reading everything again
    // gives them too. Zero files read does. It also holds for the cases that end in a cut line or
    // document: a file left waiting must not be opened again until it changes.
    EXPECT_EQ(warm.report.files_read, 0u);
  }
}

TEST(ClaudeLogs, WhatCountsAsUsage) {
  const std::string a = "projects/-home-dev-acme/11111111-aaaa.jsonl";
  const std::string b = "projects/-home-dev-globex/22222222-bbbb.jsonl";
  // r1 adds up to 10 + 5 + 50 + 1000 = 1065. The mid and final rows are copies of it, so they
  // share its ids and differ only in output and time, as one response does while it streams. The
  // final one adds up to 10 + 100 + 50 + 1000 = 1160, and that is the figure expected, not the sum
  // of the three rows.
  ClaudeRow r1{.in = 10, .out = 5, .cache_write = 50, .cache_read = 1000};
  ClaudeRow r1_mid = r1, r1_final = r1;
  r1_mid.out = 40;
  r1_mid.ts = "2025-06-10T12:00:01.000Z";
  r1_final.out = 100;
  r1_final.ts = "2025-06-10T12:00:02.000Z";
  ClaudeRow r2{.ts = "2025-06-10T13:00:00.000Z", .msg_id = "msg_2", .req_id = "req_2", .in = 3, .out = 4};
  // With no request id the message id has to be enough to join the two rows. They add up to 6 and
  // 10, and the case expects 10 beside the 7 of r2. Counting both rows would give 23.
  ClaudeRow no_req{.msg_id = "msg_9", .req_id = "", .in = 1, .out = 5};
  ClaudeRow no_req_final = no_req;
  no_req_final.out = 9;
  // With neither id there is nothing to tell a copy from a new response, so two identical rows
  // both count: 2 × (2 + 2) = 8.
  ClaudeRow no_id{.msg_id = "", .req_id = "", .in = 2, .out = 2};
  // The rows that must not count are copies of r2 with message ids of their own. If they kept r2's
  // id, the reader would join them with r2, and a row wrongly counted would be hidden by the one
  // that should be.
  ClaudeRow user_row = r2;
  user_row.type = "user";
  user_row.msg_id = "msg_u";
  ClaudeRow without_usage = r2;
  without_usage.msg_id = "msg_nu";
  without_usage.usage = false;
  ClaudeRow zero{.msg_id = "msg_0", .req_id = "req_0"};
  ClaudeRow no_stamp = r2;
  no_stamp.msg_id = "msg_ns";
  no_stamp.ts = "";
  ClaudeRow bad_stamp = r2;
  bad_stamp.msg_id = "msg_bs";
  bad_stamp.ts = "yesterday";
  // Five bytes are swapped for five, two of which cannot occur in UTF-8, so the line stays well
  // formed in every other way. It has its own ids and 14 tokens, which would show in the total if
  // it were counted.
  std::string non_utf8 = claude(ClaudeRow{.msg_id = "msg_x", .req_id = "req_x", .in = 7, .out = 7});
  non_utf8.replace(non_utf8.find("hello"), 5, "he\xff\xfeo");
  const std::string truncated = claude(r2).substr(0, 60);

  // In the malformed case the five are the text that is no JSON, the truncated row, the row
  // without a time, the row with an unreadable time, and the array. The empty line is in neither
  // count, and the non-UTF-8 line is in its own count only. The last two cases differ in whether
  // the text after the last line feed parses: a whole row counts at once, a cut one is left for a
  // later scan.
  run_cases(
      {
          {"streamed rows of one response count once, with the final figures",
           {{a, lines({claude(r1), claude(r1_mid), claude(r1_final)})}},
           1,
           10 + 100 + 50 + 1000},
          {"a copy in a resumed session counts once",
           {{a, lines({claude(r1_final)})}, {b, lines({claude(r1_final), claude(r2)})}},
           2,
           1160 + 7},
          {"without requestId, rows are keyed by message.id alone",
           {{a, lines({claude(no_req), claude(no_req_final), claude(r2)})}},
           2,
           10 + 7},
          {"without message.id, every row counts as it stands", {{a, lines({claude(no_id), claude(no_id)})}}, 2, 8},
          {"sub-agent files count; files outside projects/**/*.jsonl do not",
           {{"projects/-p/33333333/subagents/agent-1.jsonl", lines({claude(r2)})},
            {"projects/-p/notes.txt", lines({claude(r1_final)})},
            {"history.jsonl", lines({claude(r1_final)})}},
           1,
           7},
          {"only assistant rows with usage count, and only when they carry tokens",
           {{a, lines({claude(user_row), claude(without_usage), claude(zero), R"({"type":"summary"})", claude(r2)})}},
           1,
           7},
          {"malformed, truncated and non-UTF-8 lines are skipped and counted",
           {{a, lines({claude(r1_final), "not json", truncated, non_utf8, claude(no_stamp), claude(bad_stamp), "[1,2]",
                       "", claude(r2)})}},
           2,
           1160 + 7,
           5,
           1},
          {"a final line without its line feed counts when whole",
           {{a, lines({claude(r1_final)}) + claude(r2)}},
           2,
           1160 + 7},
          {"a final line cut short waits, without counting as skipped",
           {{a, lines({claude(r1_final)}) + truncated}},
           1,
           1160},
      },
      claude_source);
}

// A session row of Claude Code 2.1 that carries one of its sub-agent's
// responses, as the tool writes it (content shortened).
const std::string kAgentProgress =
    R"({"parentUuid":"4f0c7a8e-51d2-4a8e-9c1e-2b8f0d6a1c33","isSidechain":false,"userType":"external",)"
    R"("cwd":"/home/dev/acme/api","sessionId":"0b7d2c1e-8f3a-4e5b-9a6c-1d2e3f4a5b6c","version":"2.1.9",)"
    R"("gitBranch":"main","slug":"quiet-fox","type":"progress","data":{"message":{"type":"assistant",)"
    R"("message":{"model":"claude-haiku-4-5-20251001","id":"msg_01SubAgent","type":"message","role":"assistant",)"
    R"("content":[{"type":"tool_use","id":"toolu_01Read","name":"Read","input":{"file_path":"/home/dev/acme/api/main.go"}}],)"
    R"("stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":3,"cache_creation_input_tokens":853,)"
    R"("cache_read_input_tokens":11074,"cache_creation":{"ephemeral_5m_input_tokens":853,"ephemeral_1h_input_tokens":0},)"
    R"("output_tokens":3,"service_tier":"standard","inference_geo":"not_available"},"context_management":null},)"
    R"("requestId":"req_011SubAgent","uuid":"612e3d18-214b-4764-a7f1-7d37ab218b3d"},"normalizedMessages":[],)"
    R"("type":"agent_progress","prompt":"Find where the handlers are registered","agentId":"a951849"},)"
    R"("toolUseID":"agent_msg_01SubAgent","parentToolUseID":"toolu_01Task","uuid":"9e1f6b2a-0c4d-4e8f-a1b2-c3d4e5f6a7b8",)"
    R"("timestamp":"2025-06-10T12:00:05.000Z"})";

// Replaces the first match of from. A text that is not found fails the test, because an edit that
// changed nothing would leave the case testing the unedited row. The check is an EXPECT since
// gtest's ASSERT macros can only return from a function that returns void; the if then keeps
// replace from being called with npos, which would throw.
std::string edited(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A sub-agent's response can be logged twice, nested inside a progress row of the session and as a
// plain row in the sub-agent's own file. The two are joined by the message and request ids they
// share, although their times differ by a tenth of a second.
TEST(ClaudeLogs, SubAgentResponsesInProgressRows) {
  const std::string session = "projects/-home-dev-acme-api/0b7d2c1e-8f3a-4e5b-9a6c-1d2e3f4a5b6c.jsonl";
  const std::string agent_file =
      "projects/-home-dev-acme-api/0b7d2c1e-8f3a-4e5b-9a6c-1d2e3f4a5b6c/subagents/agent-a951849.jsonl";
  // The cache_creation object splits the 853 by lifetime and is not added again, so the response
  // comes to 3 + 853 + 11074 + 3 = 11933.
  const std::uint64_t sub = 3 + 853 + 11074 + 3;
  // The same response as the sub-agent's own file has it.
  const std::string own_row = claude({.ts = "2025-06-10T12:00:04.900Z",
                                      .msg_id = "msg_01SubAgent",
                                      .req_id = "req_011SubAgent",
                                      .in = 3,
                                      .out = 3,
                                      .cache_write = 853,
                                      .cache_read = 11074,
                                      .model = "claude-haiku-4-5-20251001"});
  // An ordinary row of 30 tokens with other ids, so the cases also show that the nested response
  // is counted beside the session's own and does not replace it.
  const std::string main_row = claude({.in = 10, .out = 20});
  // The same response later in its stream, with output grown from 3 to 90. The joined record must
  // take the larger figure, which is why that case expects sub + 87, even though the sub-agent's
  // own file still says 3.
  const std::string later = edited(kAgentProgress, R"("output_tokens":3,)", R"("output_tokens":90,)");
  run_cases(
      {
          {"without the sub-agent's file, its progress rows count",
           {{session, lines({main_row, kAgentProgress})}},
           2,
           30 + sub},
          {"a response both in a progress row and in the sub-agent's file counts once",
           {{session, lines({main_row, kAgentProgress})}, {agent_file, lines({own_row})}},
           2,
           30 + sub},
          {"progress rows of one streamed response count once, with the final figures",
           {{session, lines({kAgentProgress, later})}, {agent_file, lines({own_row})}},
           1,
           sub + 87},
          {"other progress rows and sub-agent prompts do not count",
           {{session, lines({edited(kAgentProgress, "agent_progress", "hook_progress"),
                             edited(kAgentProgress, R"("message":{"type":"assistant")", R"("message":{"type":"user")"),
                             edited(kAgentProgress, R"("usage")", R"("no_usage")")})}},
           0,
           0},
      },
      claude_source);
  // The record takes the sub-agent's model and the session's folder.
  TempHome home;
  // A new home holding the progress row alone, so whatever the record says must come from that row
  // and not from the sub-agent's file.
  const Source src = claude_source(home.path());
  append_file(src.root / session, lines({kAgentProgress}));
  const Scan s = scan(src);
  ASSERT_EQ(s.records.size(), 1u);
  // The model is read from the nested message, while the folder and the time come from the row
  // around it: the nested message has neither a cwd nor a time stamp of its own.
  EXPECT_EQ(s.data.strings.at(s.records[0].model), "claude-haiku-4-5-20251001");
  EXPECT_EQ(s.data.strings.at(s.records[0].place), "/home/dev/acme/api");
  EXPECT_EQ(s.records[0].ts_ms, *parse_timestamp_ms("2025-06-10T12:00:05.000Z"));
}

// Copies of one response with the same figures, such as a resumed session
// writes with time stamps of its own: the earliest row keeps its day, whichever
// line or file comes first, read at once or one after the other.
TEST(ClaudeLogs, OnATieTheEarliestRowKeepsItsDay) {
  // The two rows lie an hour apart on either side of midnight UTC, so choosing the wrong one would
  // move the usage to another day. Apart from the time they are identical, ids included, which
  // makes them copies of one response with nothing but the time to choose by.
  const ClaudeRow late{.ts = "2025-06-11T00:30:00.000Z", .in = 5, .out = 5};
  ClaudeRow early = late;
  early.ts = "2025-06-10T23:30:00.000Z";
  const std::int64_t early_ms = *parse_timestamp_ms(early.ts);
  // Files in first are there for the first scan and those in then are appended before the second.
  // An empty then means the second scan finds the folder unchanged and has to give the same answer
  // from the cache.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> first, then;  // files, then files appended
  };
  const std::string a = "projects/a/s.jsonl", b = "projects/b/s.jsonl";
  const Case cases[] = {
      {"one file, the later row first", {{a, lines({claude(late), claude(early)})}}, {}},
      {"one file, the earlier row first", {{a, lines({claude(early), claude(late)})}}, {}},
      {"two files, the later first", {{a, lines({claude(late)})}, {b, lines({claude(early)})}}, {}},
      {"two files, the earlier first", {{a, lines({claude(early)})}, {b, lines({claude(late)})}}, {}},
      {"the earlier row read later", {{a, lines({claude(late)})}}, {{b, lines({claude(early)})}}},
      {"the later row read later", {{a, lines({claude(early)})}}, {{b, lines({claude(late)})}}},
      {"the earlier row appended to the same file", {{a, lines({claude(late)})}}, {{a, lines({claude(early)})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const Source src = claude_source(home.path());
    const fs::path cache = home.path() / "cache";
    for (const auto& [rel, text] : c.first) append_file(src.root / rel, text);
    // The result is dropped on purpose. This scan only puts the first files into the cache, so
    // that the next one has to compare what it reads now with a row it has already stored.
    scan(src, cache);
    for (const auto& [rel, text] : c.then) append_file(src.root / rel, text);
    // Checks the scan that builds on the cache and one that reads everything afresh. They must
    // agree, or the day a response falls on would depend on how often the collector had run.
    for (const Scan& s : {scan(src, cache), scan(src)}) {
      ASSERT_EQ(s.records.size(), 1u);
      EXPECT_EQ(s.records[0].ts_ms, early_ms);
      // One aggregate as well as one record: when the earlier row takes the place of one already
      // counted, the replaced row's figures must not stay behind. The response adds up to 5 + 5 =
      // 10.
      ASSERT_EQ(s.data.aggregates.size(), 1u);
      EXPECT_EQ(s.tokens(), 10u);
    }
  }
}

// The four counts are all different, so two fields swapped in the reader would show. The time has
// an offset and a fraction: 23:59:59.500 at +02:00 is two hours earlier in UTC, and the half
// second must be kept.
TEST(ClaudeLogs, RecordKeepsModelFolderAndTime) {
  TempHome home;
  const Source src = claude_source(home.path());
  append_file(src.root / "projects/p/s.jsonl", lines({claude({.ts = "2025-06-10T23:59:59.500+02:00",
                                                              .in = 1,
                                                              .out = 2,
                                                              .cache_write = 3,
                                                              .cache_read = 4,
                                                              .model = "claude-opus-4-1",
                                                              .cwd = "/srv/work/api"})}));
  const Scan s = scan(src);
  ASSERT_EQ(s.records.size(), 1u);
  const RawRecord& r = s.records[0];
  EXPECT_EQ(r.ts_ms, 1749592799500);  // 2025-06-10T21:59:59.500Z
  EXPECT_EQ(r.input, 1u);
  EXPECT_EQ(r.output, 2u);
  EXPECT_EQ(r.cache_write, 3u);
  EXPECT_EQ(r.cache_read, 4u);
  EXPECT_EQ(s.data.strings.at(r.model), "claude-opus-4-1");
  EXPECT_EQ(s.data.strings.at(r.place), "/srv/work/api");
}

// What each kind of cache write and the web searches add up to.
struct PartsCase {
  const char* name;
  std::string text;
  // The tables below fill this by position, so the order of the members matters. cache_write_1h is
  // a part of cache_write and not an amount beside it: 3000 written with 2000 of them for an hour
  // is {.., 3000, .., 2000, ..}, which leaves 1000 for five minutes.
  Tokens want;  // input, output, cache_write, cache_read, reasoning, cache_write_1h, web_searches
};

// Writes the text to one file, scans it and compares the sums over all its records, part by part.
// A total can be right while tokens sit in the wrong part, which is what these cases look for. rel
// has to be a path the chosen source reads, or every part comes out as 0.
void check_parts(const PartsCase& c, bool codex, const std::string& rel) {
  SCOPED_TRACE(c.name);
  TempHome home;
  const Source src = codex ? codex_source(home.path()) : claude_source(home.path());
  append_file(src.root / rel, c.text);
  const Tokens got = scan(src).components();
  EXPECT_EQ(got.input, c.want.input);
  EXPECT_EQ(got.output, c.want.output);
  EXPECT_EQ(got.cache_write, c.want.cache_write);
  EXPECT_EQ(got.cache_read, c.want.cache_read);
  EXPECT_EQ(got.reasoning, c.want.reasoning);
  EXPECT_EQ(got.cache_write_1h, c.want.cache_write_1h);
  EXPECT_EQ(got.web_searches, c.want.web_searches);
}

TEST(ClaudeLogs, CacheWritesByLifetimeAndWebSearches) {
  // cache_write is the whole amount and cache_write_1h the share of it kept for an hour, so this
  // row wrote 3000 in all.
  const ClaudeRow both{.in = 4, .out = 30, .cache_write = 3000, .cache_read = 200, .cache_write_1h = 2000};
  ClaudeRow searched{.msg_id = "msg_w", .req_id = "req_w", .in = 50, .out = 400, .web_searches = 2};
  // A response streamed as two rows with the same tokens, the search only in the later one.
  ClaudeRow first_row = searched;
  // first_row is copied before searched gets its later time, so the two rows differ in time and in
  // the search count. Their tokens are equal, so the search count cannot be found by looking for
  // the row with more tokens.
  first_row.web_searches = 0;
  searched.ts = "2025-06-10T12:00:01.000Z";
  // The breakdown claims 900 hour-long tokens where only 100 were written in all. The share is cut
  // to the whole, 100, since a larger one would leave a negative amount for the five-minute
  // writes.
  const std::string claimed_too_much =
      R"({"type":"assistant","timestamp":"2025-06-10T12:00:00Z","requestId":"r","message":{"id":"m","model":"x",)"
      R"("usage":{"input_tokens":1,"output_tokens":1,"cache_creation_input_tokens":100,)"
      R"("cache_creation":{"ephemeral_5m_input_tokens":0,"ephemeral_1h_input_tokens":900}}}})";
  const PartsCase cases[] = {
      // 1000 five-minute and 2000 hour-long writes: 3000 written, 2000 of them for an hour.
      {"hour-long and five-minute writes", lines({claude(both)}), {4, 30, 3000, 200, 0, 2000, 0}},
      {"a row without cache_creation wrote for five minutes",
       lines({claude({.in = 4, .out = 30, .cache_write = 3000, .cache_read = 200})}),
       {4, 30, 3000, 200, 0, 0, 0}},
      {"hour-long writes are never more than all writes", lines({claimed_too_much}), {1, 1, 100, 0, 0, 100, 0}},
      {"web searches", lines({claude(searched)}), {50, 400, 0, 0, 0, 0, 2}},
      {"a streamed response keeps the search its later row counts",
       lines({claude(first_row), claude(searched)}),
       {50, 400, 0, 0, 0, 0, 2}},
      {"whichever row comes first", lines({claude(searched), claude(first_row)}), {50, 400, 0, 0, 0, 0, 2}},
  };
  // Each case goes through the same path, as a single session file of one project.
  for (const auto& c : cases) check_parts(c, false, "projects/p/s.jsonl");
}

// Links in a source's folder: followed, each file counted once whatever
// the paths to it, and a loop walked once.
TEST(Walk, LinksAreFollowedOnceAndLoopsEnd) {
  // Two real files can be reached here by several paths: directly, through two links to one
  // folder, through a link to a file, and again through the loop. The walk has to recognise a file
  // or folder by what it is and not by the path it was reached by.
  TempHome home;
  const Source src = claude_source(home.path());
  const fs::path projects = src.root / "projects", elsewhere = home.path() / "elsewhere";
  append_file(projects / "a" / "s.jsonl", lines({claude({.msg_id = "m1", .req_id = "r1", .in = 1, .out = 10})}));
  append_file(elsewhere / "s.jsonl", lines({claude({.msg_id = "m2", .req_id = "r2", .in = 1, .out = 100})}));
  fs::create_directory_symlink(elsewhere, projects / "b");                     // a folder kept elsewhere
  fs::create_directory_symlink(elsewhere, projects / "c");                     // the same one twice
  // The link leads from projects/a back to projects, so a walk that followed links without
  // remembering where it had been would go down a/up/a/up without end.
  fs::create_directory_symlink(projects, projects / "a" / "up");               // a loop
  fs::create_symlink(projects / "a" / "s.jsonl", projects / "a" / "t.jsonl");  // a file twice
  // Its target does not exist. The link must neither stop the walk nor be counted as a file.
  fs::create_symlink(home.path() / "gone.jsonl", projects / "a" / "dangling.jsonl");
  const Scan s = scan(src);
  // The file count is the check that shows a file read twice. The token sum would not, because
  // rows with the same ids are joined anyway: it stays (1 + 10) + (1 + 100) = 112 either way.
  EXPECT_EQ(s.report.files, 2u);
  EXPECT_EQ(s.tokens(), 112u);
}

TEST(CodexLogs, WhatCountsAsUsage) {
  const std::string day = "sessions/2025/06/10/";
  const std::string parent_name = "rollout-2025-06-10T09-00-00-0199a000-0000-7000-8000-000000000001.jsonl";
  const std::string child_name = "rollout-2025-06-10T11-00-00-0199a000-0000-7000-8000-000000000002.jsonl";
  const std::string parent_id = "0199a000-0000-7000-8000-000000000001";
  const std::string child_id = "0199a000-0000-7000-8000-000000000002";
  // The figures stand for input, cached input, output and reasoning. ab is a + b and abc is ab +
  // c, member by member, so each can serve as the running total after an event, while a, b and c
  // are what the events themselves added.
  const Figures a{1000, 200, 50, 10}, b{3000, 2500, 70, 0}, ab{4000, 2700, 120, 10}, c{500, 0, 20, 5},
      abc{4500, 2700, 140, 15};
  // Each event gives the running total first and then its own usage. The second copy of a has an
  // unchanged total, which marks it as a repeat, so the file holds two usages, a and b, and the
  // event with null info adds nothing.
  const std::string parent =
      lines({codex_meta(parent_id, "/w/api"), codex_turn("gpt-5-codex"), codex_tokens_null("2025-06-10T09:00:01Z"),
             codex_tokens("2025-06-10T09:01:00Z", a, a), codex_tokens("2025-06-10T09:01:00Z", a, a),  // re-emitted
             codex_tokens("2025-06-10T09:02:00Z", ab, b)});
  // A fork starts with its own session_meta, then the parent's rows again
  // (written anew, with new times), then its own.
  const std::string fork_copy =
      lines({codex_meta(child_id, "/w/api", parent_id), codex_meta(parent_id, "/w/api"), codex_turn("gpt-5-codex"),
             codex_tokens("2025-06-10T11:00:00Z", a, a), codex_tokens("2025-06-10T11:00:00Z", ab, b)});
  // The fork's own usage is c alone; everything before it repeats the parent. The copies have new
  // times, so they cannot be recognised by time stamp.
  const std::string fork = fork_copy + lines({codex_tokens("2025-06-10T11:05:00Z", abc, c)});
  // Cached input is inside input and reasoning is inside output, so an event adds up to its input
  // and output only: 1000 + 50, 3000 + 70 and 500 + 20.
  const std::uint64_t ta = 1050, tb = 3070, tc = 520;
  // Dropping the last three bytes removes closing braces, so the line ends properly but is not
  // valid JSON.
  std::string bad = codex_tokens("2025-06-10T09:03:00Z", a, a);
  bad.resize(bad.size() - 3);

  // The fork is tried with its file name before and after the parent's, because the order in which
  // files are read must not decide who is counted. With the parent gone the copied rows are all
  // that is left of that usage, so they count. In the last case the three malformed lines are the
  // cut event, the lone brace and the event whose time cannot be read.
  run_cases(
      {
          {"last_token_usage counts; null info and re-emitted totals do not",
           {{day + parent_name, parent}},
           2,
           ta + tb},
          {"a fork does not count what it copied from its parent",
           {{day + parent_name, parent}, {day + child_name, fork}},
           3,
           ta + tb + tc},
          {"a fork whose file comes before its parent's still does not",
           {{day + "rollout-2025-06-10T08-00-00-" + child_id + ".jsonl", fork}, {day + parent_name, parent}},
           3,
           ta + tb + tc},
          {"a fork whose parent is gone counts all it has", {{day + child_name, fork}}, 3, ta + tb + tc},
          {"a session both in sessions/ and archived_sessions/ counts once",
           {{day + parent_name, parent}, {"archived_sessions/" + parent_name, parent}},
           2,
           ta + tb},
          {"only rollout-*.jsonl files count",
           {{day + "session.jsonl", parent}, {"history.jsonl", parent}, {"archived_sessions/x/" + parent_name, parent}},
           0,
           0},
          {"malformed lines are skipped and counted",
           {{day + parent_name, lines({codex_meta(parent_id, "/w"), bad, "{",
                                       codex_tokens("2025-06-10T09:04:00Z", a, a), codex_tokens("no time", ab, b)})}},
           1,
           ta,
           3},
      },
      codex_source);
}

TEST(CodexLogs, FiguresModelAndRepository) {
  TempHome home;
  const Source src = codex_source(home.path());
  // The model changes between two events of one session, so it has to be taken from the latest
  // turn before each event and not once for the file. This session names a repository; the one
  // below does not.
  append_file(
      src.root / "sessions/2025/06/10/rollout-2025-06-10T09-00-00-a.jsonl",
      lines({codex_meta("s-1", "/w/api", "", "git@github.com:Acme/API.git"), codex_turn("gpt-5"),
             codex_tokens("2025-06-10T09:01:00Z", {1000, 800, 100, 60}, {1000, 800, 100, 60}),
             codex_turn("gpt-5-codex"), codex_tokens("2025-06-10T09:02:00Z", {1500, 800, 150, 60}, {500, 0, 50, 0})}));
  append_file(src.root / "sessions/2025/06/10/rollout-2025-06-10T10-00-00-b.jsonl",
              lines({codex_meta("s-2", "/w/web"), codex_turn("gpt-5"),
                     codex_tokens("2025-06-10T10:01:00Z", {10, 0, 1, 0}, {10, 0, 1, 0})}));
  const Scan s = scan(src);
  // The checks below go by position and rely on the records coming in this order: 09:01 and 09:02
  // from the first session, then 10:01 from the second.
  ASSERT_EQ(s.records.size(), 3u);
  const RawRecord& first = s.records[0];
  // Cached input and reasoning are inside input and output.
  EXPECT_EQ(first.input, 200u);
  // The event's 1000 input tokens include 800 cached ones, so they are split into 200 plain input
  // and 800 cache reads, and nothing is counted twice.
  EXPECT_EQ(first.cache_read, 800u);
  EXPECT_EQ(first.output, 100u);
  EXPECT_EQ(first.reasoning, 60u);
  // 200 + 800 + 100 = 1100. The 60 reasoning tokens are left out of the sum because they are
  // already inside the 100 of output.
  EXPECT_EQ(first.total(), 1100u);
  EXPECT_EQ(s.data.strings.at(first.model), "gpt-5");
  EXPECT_EQ(s.data.strings.at(s.records[1].model), "gpt-5-codex");
  // The repository's address is preferred to the working folder where the session has one. The
  // other session has none, so its place is the folder /w/web.
  EXPECT_EQ(s.data.strings.at(first.place), "git@github.com:Acme/API.git");
  EXPECT_EQ(s.data.strings.at(s.records[2].place), "/w/web");
}

TEST(CodexLogs, CacheWritesAreInsideInput) {
  // Put before the events of each case, so that they belong to a session and have a model.
  const std::string head = lines({codex_meta("s-1", "/w"), codex_turn("gpt-5.1-codex")});
  // Only running totals: each event's figures are its difference from the last.
  auto totals_only = [](const char* ts, std::uint64_t in, std::uint64_t cached, std::uint64_t written,
                        std::uint64_t out) {
    // Builds an event without last_token_usage. The reader then has to remember the totals of the
    // event before and subtract them; the first event of a file has nothing before it and counts
    // whole.
    return std::string(R"({"timestamp":")") + ts +
           R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
           std::to_string(in) + R"(,"cached_input_tokens":)" + std::to_string(cached) +
           R"(,"cache_write_input_tokens":)" + std::to_string(written) + R"(,"output_tokens":)" + std::to_string(out) +
           R"(,"reasoning_output_tokens":0,"total_tokens":)" + std::to_string(in + out) + "}}}}";
  };
  // Plain input is what remains after reads and writes are taken out, in that order. In the last
  // case 1000 input with 400 read leaves 600, so the 900 said to be written are cut to 600 and
  // plain input is 0 instead of wrapping below zero.
  const PartsCase cases[] = {
      // 2000 input of which 500 read and 1200 written: 300 plain input.
      {"cache writes come out of input",
       head + lines({codex_tokens("2025-06-10T09:01:00Z", {2000, 500, 80, 30, 1200}, {2000, 500, 80, 30, 1200})}),
       {300, 80, 1200, 500, 30, 0, 0}},
      {"an older log without them reads as before",
       head + lines({codex_tokens("2025-06-10T09:01:00Z", {2000, 500, 80, 30}, {2000, 500, 80, 30})}),
       {1500, 80, 0, 500, 30, 0, 0}},
      // (2000, 500, 1200) then (5000, 2200, 1500): the second is 3000 with 1700 read and 300 written.
      {"from running totals",
       head + lines({totals_only("2025-06-10T09:01:00Z", 2000, 500, 1200, 80),
                     totals_only("2025-06-10T09:02:00Z", 5000, 2200, 1500, 200)}),
       {300 + 1000, 200, 1500, 2200, 0, 0, 0}},
      // More written than is left after the reads: what is left, and no plain input.
      {"never more cache writes than input",
       head + lines({codex_tokens("2025-06-10T09:01:00Z", {1000, 400, 10, 0, 900}, {1000, 400, 10, 0, 900})}),
       {0, 10, 600, 400, 0, 0, 0}},
  };
  for (const auto& c : cases) check_parts(c, true, "sessions/2025/06/10/rollout-2025-06-10T09-00-00-s.jsonl");
}

// Codex moves a finished session from its dated folder to archived_sessions. If a record's id took
// in the folder, the move would turn usage already counted into new usage.
TEST(CodexLogs, RecordIdsDoNotDependOnWhereTheFileIs) {
  TempHome home;
  const Source src = codex_source(home.path());
  const std::string text =
      lines({codex_meta("s-1", "/w"), codex_tokens("2025-06-10T09:01:00Z", {5, 0, 5, 0}, {5, 0, 5, 0})});
  append_file(src.root / "sessions/2025/06/10/rollout-x-s.jsonl", text);
  // Both scans run without a cache, so the second id is worked out again from the moved file and
  // cannot simply be the stored one. The file keeps its name; only its folder changes.
  const Scan before = scan(src);
  fs::create_directories(src.root / "archived_sessions");
  fs::rename(src.root / "sessions/2025/06/10/rollout-x-s.jsonl", src.root / "archived_sessions/rollout-x-s.jsonl");
  const Scan after = scan(src);
  ASSERT_EQ(before.records.size(), 1u);
  ASSERT_EQ(after.records.size(), 1u);
  EXPECT_EQ(before.records[0].id, after.records[0].id);
}

// What each reply adds, worked out from its tokens: uncached input is
// input − cached, cached is read from cache, output + thoughts is output.
TEST(GeminiLogs, WhatCountsAsUsage) {
  const std::string chats = "tmp/9f3c/chats/";
  const std::string jsonl = chats + "session-2025-10-02T09-30-5e6f7a8b.jsonl";
  const std::string json = chats + "session-2025-09-01T10-00-1a2b3c4d.json";
  // 1200 − 800 + 800 + 300 + 100 = 1600
  const GeminiReply a{.id = "a", .in = 1200, .out = 300, .cached = 800, .thoughts = 100};
  // a_before is the reply as first written, without tokens yet, and a_again is an exact repeat.
  // Both have the id of a, so whatever their order the reply must end up as one record of 1600.
  GeminiReply a_before = a, a_again = a;
  a_before.tokens = false;
  const GeminiReply b{.id = "b", .ts = "2025-10-02T09:31:00.000Z", .in = 40, .out = 2};  // 42
  const GeminiReply user{.id = "u", .type = "user"};
  // A reply whose figures are all 0 is well formed, so it is neither counted as a record nor
  // reported as malformed.
  const GeminiReply zero{.id = "z"};
  GeminiReply bad_time = b;
  bad_time.id = "t";
  bad_time.ts = "yesterday";
  const std::string meta = R"({"sessionId":"5e6f7a8b","projectHash":"9f3c","startTime":"2025-10-02T09:30:00.000Z"})";
  const std::string cut = gemini(b).substr(0, 50);

  // The lines that set or rewind something are valid and must not be reported as malformed, and a
  // rewind takes no usage back, since the tokens were spent. In the resumed case the copy goes to
  // the older file's name with an l added, so .json and .jsonl stand side by side and share reply
  // a. The three malformed lines are the cut object, the array and the reply with an unreadable
  // time.
  run_cases(
      {
          {"a reply appended again as it changes counts once",
           {{jsonl, lines({meta, gemini(a_before), gemini(a), gemini(a_again), R"({"$set":{"lastUpdated":"x"}})"})}},
           1,
           1600},
          {"the last copy of a reply holds its figures",
           {{jsonl, lines({gemini(GeminiReply{.id = "a", .in = 5, .out = 5}), gemini(a)})}},
           1,
           1600},
          {"an older session is one document",
           {{json, gemini_document({gemini(user), gemini(a), gemini(b), gemini(a_before)})}},
           2,
           1600 + 42},
          {"a resumed older session's copy counts once",
           {{json, gemini_document({gemini(a)})}, {json + "l", lines({meta, gemini(a), gemini(b)})}},
           2,
           1600 + 42},
          {"a sub-agent's session counts; other files do not",
           {{chats + "5e6f7a8b-full-id/6a7b8c9d.jsonl", lines({gemini(b)})},
            {chats + "checkpoint-x.json", gemini_document({gemini(a)})},
            {"tmp/9f3c/logs.json", gemini_document({gemini(a)})}},
           1,
           42},
          {"a rewind leaves what was paid for", {{jsonl, lines({gemini(a), R"({"$rewindTo":"a"})"})}}, 1, 1600},
          {"only replies with tokens count",
           {{jsonl, lines({gemini(user), gemini(zero), gemini(a_before), R"({"$rewindTo":"u"})", gemini(b)})}},
           1,
           42},
          {"malformed lines are skipped and counted",
           {{jsonl, lines({gemini(a), "{\"id\":", "[1]", gemini(bad_time), gemini(b)})}},
           2,
           1600 + 42,
           3},
          {"a final line cut short waits", {{jsonl, lines({gemini(a)}) + cut}}, 1, 1600},
          {"a document cut short waits, without counting as skipped",
           {{json, gemini_document({gemini(a)}).substr(0, 300)}},
           0,
           0},
      },
      gemini_source);
}

// Tool-use prompt tokens are input outside the prompt when the total
// counts them apart; a total without them holds them inside input already.
TEST(GeminiLogs, ThoughtsAndToolTokens) {
  struct Case {
    const char* name;
    GeminiReply reply;
    // Members a case does not name are 0 and are checked as 0, so a token put in the wrong part
    // fails the case.
    Tokens want;
  };
  // The total decides where tool tokens belong. With 1000 in, 100 out and 200 for tools, a total
  // of 1300 means the 200 are apart and input becomes 1200, while a total of 1100 means they are
  // already inside the 1000. Cached tokens are limited to the prompt: 50 cached of 10 gives 10
  // read and 0 input.
  const Case cases[] = {
      {"cached inside input, thoughts beside output",
       {.in = 1200, .out = 300, .cached = 800, .thoughts = 100},
       {.input = 400, .output = 400, .cache_read = 800, .reasoning = 100}},
      {"tool tokens outside input: total 1000 + 100 + 200",
       {.in = 1000, .out = 100, .tool = 200},
       {.input = 1200, .output = 100}},
      {"tool tokens inside input: total 1000 + 100",
       {.in = 1000, .out = 100, .tool = 200, .total = 1100},
       {.input = 1000, .output = 100}},
      {"cached above input is all of it",
       {.in = 10, .out = 1, .cached = 50},
       {.input = 0, .output = 1, .cache_read = 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const Source src = gemini_source(home.path());
    append_file(src.root / "tmp/p/chats/session-1.jsonl", lines({gemini(c.reply)}));
    const Scan s = scan(src);
    const Tokens t = s.components();
    EXPECT_EQ(t.input, c.want.input);
    EXPECT_EQ(t.output, c.want.output);
    EXPECT_EQ(t.cache_read, c.want.cache_read);
    EXPECT_EQ(t.cache_write, 0u);
    EXPECT_EQ(t.reasoning, c.want.reasoning);
  }
}

// The cache reads an appended session from where it stopped, and an older
// session, rewritten whole, from its start: each reply counts once.
TEST(GeminiLogs, TheCacheCountsEachReplyOnce) {
  TempHome home;
  const Source src = gemini_source(home.path());
  const fs::path cache = home.path() / "cache";
  const fs::path jsonl = src.root / "tmp/p/chats/session-2025-10-02T09-30-5e6f7a8b.jsonl";
  const fs::path json = src.root / "tmp/q/chats/session-2025-09-01T10-00-1a2b3c4d.json";
  // The replies add up to 110, 220 and 330, so a total below shows which of them were counted.
  const GeminiReply a{.id = "a", .in = 100, .out = 10}, b{.id = "b", .in = 200, .out = 20},
      c{.id = "c", .in = 300, .out = 30};
  GeminiReply a_before = a;
  a_before.tokens = false;
  append_file(jsonl, lines({gemini(a_before)}));
  brindlewick::testing::write_file(json, gemini_document({gemini(b)}));
  // Only b counts so far: a is in the file but has no tokens yet. The cache has now stored a
  // position after that first copy of a, and the later copies must still be joined to it.
  EXPECT_EQ(scan(src, cache).tokens(), 220u);

  // The reply's tokens arrive in a copy appended after it, then the tool calls' update.
  append_file(jsonl, lines({gemini(a), gemini(a)}));
  Scan s = scan(src, cache);
  EXPECT_EQ(s.tokens(), 110u + 220u);
  // Only the appended session is opened again; the document has not changed and is answered from
  // the cache.
  EXPECT_EQ(s.report.files_read, 1u);

  // The document rewritten with one more reply: read whole again.
  brindlewick::testing::write_file(json, gemini_document({gemini(b), gemini(c)}));
  s = scan(src, cache);
  // The rewritten document still contains b. Reading it from the start must replace what it gave
  // before, not add to it, or b would count twice and give 880 instead of 660.
  EXPECT_EQ(s.tokens(), 110u + 220u + 330u);
  EXPECT_EQ(s.records.size(), 3u);

  const Scan warm = scan(src, cache);
  EXPECT_EQ(warm.tokens(), 110u + 220u + 330u);
  EXPECT_EQ(warm.report.files_read, 0u);
  // A scan without the cache has to arrive at the same figure as the one built up over three
  // changes.
  EXPECT_EQ(scan(src).tokens(), warm.tokens());
}

// A reply is an assistant record with usage, found by its uuid wherever a
// session is copied; the telemetry beside it repeats it.
TEST(QwenLogs, WhatCountsAsUsage) {
  const std::string chats = "projects/-home-dev-acme/chats/";
  const std::string session = chats + "3f1c2b7e-8a4d-4e6f-9b1a-2c3d4e5f6a01.jsonl";
  const std::string branch = chats + "9c8b7a6d-5e4f-4a3b-9c2d-1e0f2a3b4c03.jsonl";
  // 1000 − 600 + 600 + 300 = 1300
  const QwenRecord a{.uuid = "a", .prompt = 1000, .cached = 600, .candidates = 300};
  const QwenRecord b{.uuid = "b", .ts = "2026-03-02T09:01:00.000Z", .prompt = 40, .candidates = 2};  // 42
  // user and tool_result keep the uuid and figures of a, which is not in their case, so their 1300
  // would show if they counted. no_usage keeps the uuid of b and comes before it, which shows that
  // a copy without usage does not keep the real one from counting.
  QwenRecord a_early = a, user = a, tool_result = a, no_usage = b, zero{.uuid = "z"}, bad_time = b;
  a_early.prompt = 5;
  a_early.candidates = 5;
  a_early.cached = 0;
  user.type = "user";
  tool_result.type = "tool_result";
  no_usage.usage = false;
  bad_time.uuid = "t";
  bad_time.ts = "yesterday";
  const std::string cut = qwen(b).substr(0, 60);
  // This is valid JSON with members of the wrong type. It counts nothing and is not malformed
  // either; that case expects 0 skipped lines.
  const std::string wrong_types =
      R"({"uuid":"w","type":"assistant","timestamp":"2026-03-02T09:00:00Z","usageMetadata":"many","model":7})";

  // A reply is known by its uuid, so copies in a branch, in the archive or beside a telemetry row
  // all come down to one record. In the malformed case the three are the cut object, the array and
  // the unreadable time, while the two stray bytes are counted as non-UTF-8.
  run_cases(
      {
          {"a reply and its telemetry count once", {{session, lines({qwen(a), qwen_telemetry(a)})}}, 1, 1300},
          {"a record written again counts once, with its final figures",
           {{session, lines({qwen(a_early), qwen(a)})}},
           1,
           1300},
          {"a branched session's copies count once",
           {{session, lines({qwen(a)})}, {branch, lines({qwen(a), qwen(b)})}},
           2,
           1300 + 42},
          {"an archived session is the same session",
           {{session, lines({qwen(a)})},
            {chats + "archive/3f1c2b7e-8a4d-4e6f-9b1a-2c3d4e5f6a01.jsonl", lines({qwen(a)})}},
           1,
           1300},
          {"an older version's sessions count",
           {{"tmp/9f3c/chats/5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a05.jsonl", lines({qwen(b)})}},
           1,
           42},
          {"only replies with usage count",
           {{session, lines({qwen(user), qwen(tool_result), qwen(no_usage), qwen(zero), wrong_types, qwen(b)})}},
           1,
           42},
          {"files named by no session are not read",
           {{chats + "notes.jsonl", lines({qwen(a)})},
            {chats + "3f1c2b7e-8a4d-4e6f-9b1a-2c3d4e5f6a01.worktree.json", lines({qwen(a)})},
            {"tmp/9f3c/logs.json", lines({qwen(a)})}},
           0,
           0},
          {"malformed lines are skipped and counted",
           {{session, lines({qwen(a), "{\"uuid\":", "[1]", qwen(bad_time), "\xff\xfe", qwen(b)})}},
           2,
           1300 + 42,
           3,
           1},
          {"a final line cut short waits", {{session, lines({qwen(a)}) + cut}}, 1, 1300},
      },
      qwen_source);
}

// Where the thoughts are depends on the API behind Qwen Code: the total
// says whether they are beside the candidates or inside them.
TEST(QwenLogs, ThoughtsCachedAndToolTokens) {
  // The same meaning under other member names: input, output and cached in place of the longer
  // ones. The 900 include 300 cached, which leaves 600 of plain input.
  const std::string early_shape =
      R"({"uuid":"e","timestamp":"2025-11-10T16:00:25.000Z","type":"assistant","cwd":"/l","model":"qwen3-coder-plus",)"
      R"("usageMetadata":{"input":900,"output":60,"cached":300,"thoughts":20,"tool":0,"total":960}})";
  // Three counts at the limits. 1e300 does not fit 64 bits and -5 is below zero, so both count as
  // nothing; the candidates are the largest unsigned 64-bit value and must come through exactly,
  // without overflowing when the thoughts are considered.
  const std::string huge =
      R"({"uuid":"h","timestamp":"2026-03-02T09:00:00Z","type":"assistant","usageMetadata":)"
      R"({"promptTokenCount":1e300,"candidatesTokenCount":18446744073709551615,"thoughtsTokenCount":-5}})";
  struct Case {
    const char* name;
    std::string line;
    Tokens want;
  };
  // With 300 candidates and 100 thoughts, a total of 1300 says the thoughts are inside and output
  // is 300, while 1400 says they are beside and output is 400. Reasoning is 100 either way. Tool
  // tokens are settled by the total in the same manner.
  const Case cases[] = {
      {"an OpenAI-compatible API's: thoughts inside, total 1000 + 300",
       qwen({.prompt = 1000, .cached = 600, .candidates = 300, .thoughts = 100}),
       {.input = 400, .output = 300, .cache_read = 600, .reasoning = 100}},
      {"Gemini's: thoughts beside, total 1000 + 300 + 100",
       qwen({.prompt = 1000, .cached = 600, .candidates = 300, .thoughts = 100, .total = 1400}),
       {.input = 400, .output = 400, .cache_read = 600, .reasoning = 100}},
      {"tool tokens outside the prompt: total 1000 + 100 + 200",
       qwen({.prompt = 1000, .candidates = 100, .tool = 200, .total = 1300}),
       {.input = 1200, .output = 100}},
      {"tool tokens inside the prompt: total 1000 + 100",
       qwen({.prompt = 1000, .candidates = 100, .tool = 200}),
       {.input = 1000, .output = 100}},
      {"cached above the prompt is all of it",
       qwen({.prompt = 10, .cached = 50, .candidates = 1}),
       {.input = 0, .output = 1, .cache_read = 10}},
      {"the early shape: thoughts inside, total 900 + 60",
       early_shape,
       {.input = 600, .output = 60, .cache_read = 300, .reasoning = 20}},
      {"counts beyond reason", huge, {.input = 0, .output = 18446744073709551615u}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const Source src = qwen_source(home.path());
    append_file(src.root / "projects/p/chats/3f1c2b7e-8a4d-4e6f-9b1a-2c3d4e5f6a01.jsonl", lines({c.line}));
    const Tokens t = scan(src).components();
    EXPECT_EQ(t.input, c.want.input);
    EXPECT_EQ(t.output, c.want.output);
    EXPECT_EQ(t.cache_read, c.want.cache_read);
    EXPECT_EQ(t.cache_write, 0u);
    EXPECT_EQ(t.reasoning, c.want.reasoning);
  }
}

TEST(QwenLogs, TheWorkingFolderIsThePlace) {
  TempHome home;
  const Source src = qwen_source(home.path());
  // Both replies are in one file under the folder -w-api, yet have different working folders. The
  // place therefore has to come from each record and not from the folder's name, which would give
  // both the same one.
  append_file(src.root / "projects/-w-api/chats/3f1c2b7e-8a4d-4e6f-9b1a-2c3d4e5f6a01.jsonl",
              lines({qwen({.uuid = "a", .prompt = 10, .model = "qwen3-coder-plus", .cwd = "/w/api"}),
                     qwen({.uuid = "b", .ts = "2026-03-02T09:00:13.000Z", .prompt = 20, .cwd = "/w/web"})}));
  const Scan s = scan(src);
  ASSERT_EQ(s.records.size(), 2u);
  EXPECT_EQ(s.data.strings.at(s.records[0].place), "/w/api");
  EXPECT_EQ(s.data.strings.at(s.records[0].model), "qwen3-coder-plus");
  EXPECT_EQ(s.data.strings.at(s.records[1].place), "/w/web");
  EXPECT_EQ(s.data.strings.at(s.records[1].model), "coder-model");
}

// The cache reads a session on from where it stopped, and a session moved
// into the archive is still counted once.
TEST(QwenLogs, TheCacheCountsEachReplyOnce) {
  TempHome home;
  const Source src = qwen_source(home.path());
  const fs::path cache = home.path() / "cache";
  const fs::path chats = src.root / "projects/-w/chats";
  const fs::path file = chats / "3f1c2b7e-8a4d-4e6f-9b1a-2c3d4e5f6a01.jsonl";
  const QwenRecord a{.uuid = "a", .prompt = 100, .candidates = 10}, b{.uuid = "b", .prompt = 200, .candidates = 20};
  append_file(file, lines({qwen(a), qwen_telemetry(a)}));
  // 100 + 10. The telemetry row has the same figures, so 220 here would mean it had been counted
  // too.
  EXPECT_EQ(scan(src, cache).tokens(), 110u);

  append_file(file, lines({qwen(b), qwen_telemetry(b)}));
  Scan s = scan(src, cache);
  EXPECT_EQ(s.tokens(), 330u);
  EXPECT_EQ(s.report.files_read, 1u);

  fs::create_directories(chats / "archive");
  // To the cache this looks like one file gone and another one new. The replies must be neither
  // lost with the old path nor added again under the new one.
  fs::rename(file, chats / "archive" / file.filename());
  s = scan(src, cache);
  EXPECT_EQ(s.tokens(), 330u);
  EXPECT_EQ(s.records.size(), 2u);
  EXPECT_EQ(scan(src).tokens(), 330u);
}

// What counts in OpenCode's database and its older message files: each
// assistant message with figures, once, however many copies there are.
TEST(OpencodeLogs, WhatCountsAsUsage) {
  struct Case {
    const char* name;
    // The rows go into the database and files into the older folder, so a case can have the same
    // message in either or both.
    std::vector<OpencodeRow> rows;                            // in opencode.db; none: no database
    std::vector<std::pair<std::string, std::string>> files;  // older files under storage/message/
    std::size_t records;
    std::uint64_t tokens;
    std::uint64_t malformed = 0;
    std::uint64_t not_utf8 = 0;
    // No case in this table sets it, so each one also checks that no file was reported as
    // unreadable.
    std::uint64_t unreadable = 0;
  };
  const OpencodeMessage a{.in = 400, .out = 300, .reasoning = 100, .cache_read = 2000, .cache_write = 500};  // 3300
  const OpencodeMessage b{.created = 1773000060000, .in = 40, .out = 2};                                       // 42
  const OpencodeMessage user{.role = "user"};
  // empty has a tokens object full of zeros and none has no tokens at all. The reader has to treat
  // the two alike, as no usage.
  OpencodeMessage empty = a, none = a;
  empty.in = empty.out = empty.reasoning = empty.cache_read = empty.cache_write = 0;
  none.tokens = false;
  // The message's own time, 13 digits long, is replaced by a word. What happens next depends on
  // where the message is: a database row has a time column to fall back on, an older file has
  // nothing else.
  std::string bad_time = opencode(b);
  bad_time.replace(bad_time.find("1773000060000"), 13, "\"yesterday\"");
  std::string not_utf8 = opencode(b);
  not_utf8.replace(not_utf8.find("claude"), 1, "\xff");
  // The fork case shows that a message is not known by its id alone, since its copy has a new one.
  // notes.json holds a message that would count, so its name is what keeps it out. The huge case
  // adds 18000000000000000000 and 900000000000000000, which is more than 64 bits hold, so the sum
  // stops at UINT64_MAX instead of wrapping to a small number.
  const Case cases[] = {
      {"an assistant message counts, a user's does not",
       {{"msg_1", "ses_1", opencode(user)}, {"msg_2", "ses_1", opencode(a)}, {"msg_3", "ses_1", opencode(b)}},
       {},
       2,
       3300 + 42},
      {"a fork's copies, under new ids, count once",
       {{"msg_1", "ses_1", opencode(a)}, {"msg_9", "ses_fork", opencode(a)}, {"msg_3", "ses_fork", opencode(b)}},
       {},
       2,
       3300 + 42},
      {"a message in the database and in its older file counts once",
       {{"msg_1", "ses_1", opencode(a)}},
       {{"ses_1/msg_1.json", opencode(a, "msg_1", "ses_1")}, {"ses_1/msg_2.json", opencode(b, "msg_2", "ses_1")}},
       2,
       3300 + 42},
      {"older files alone",
       {},
       {{"ses_1/msg_1.json", opencode(a, "msg_1", "ses_1")},
        {"ses_1/msg_0.json", opencode(user, "msg_0", "ses_1")},
        {"ses_1/notes.json", opencode(b, "msg_5", "ses_1")}},
       1,
       3300},
      {"figures all 0, or none yet, count nothing",
       {{"msg_1", "ses_1", opencode(empty)}, {"msg_2", "ses_1", opencode(none)}, {"msg_3", "ses_1", opencode(b)}},
       {},
       1,
       42},
      {"a row that is no message is malformed, one not UTF-8 said so",
       {{"msg_1", "ses_1", opencode(a).substr(0, 60)},
        {"msg_2", "ses_1", "[1,2]"},
        {"msg_3", "ses_1", not_utf8},
        {"msg_4", "ses_1", opencode(b)}},
       {},
       1,
       42,
       2,
       1},
      {"without a time of its own a message takes its row's", {{"msg_1", "ses_1", bad_time, 1773000120000}}, {}, 1, 42},
      {"an older file without a time waits, as any document cut short",
       {},
       {{"ses_1/msg_1.json", bad_time}, {"ses_1/msg_2.json", opencode(a, "msg_2", "ses_1").substr(0, 90)}},
       0,
       0},
      {"a huge figure counts as it says, without wrapping",
       {{"msg_1", "ses_1", opencode(OpencodeMessage{.out = 18000000000000000000ull, .reasoning = 900000000000000000})}},
       {},
       1,
       UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const Source src = opencode_source(home.path());
    // Without rows no database is made at all, so those cases also show that the older files are
    // read where there is no opencode.db.
    if (!c.rows.empty()) run_sql(src.root / "opencode.db", opencode_sql(c.rows));
    for (const auto& [rel, text] : c.files) append_file(src.root / "storage/message" / rel, text);
    const Scan s = scan(src);
    EXPECT_EQ(s.records.size(), c.records);
    EXPECT_EQ(s.tokens(), c.tokens);
    EXPECT_EQ(s.diag.malformed_lines, c.malformed);
    EXPECT_EQ(s.diag.non_utf8_lines, c.not_utf8);
    EXPECT_EQ(s.diag.unreadable_files, c.unreadable);
    const fs::path cache = home.path() / "cache";
    EXPECT_EQ(scan(src, cache).tokens(), c.tokens);
    const Scan warm = scan(src, cache);
    EXPECT_EQ(warm.tokens(), c.tokens);
    // Holds for databases as well as files: with nothing changed, neither is opened for its
    // messages again, even if some of its rows were malformed or still waiting.
    EXPECT_EQ(warm.report.files_read, 0u);
  }
}

// Input is uncached already; reasoning is output beside `output` unless the
// total counts it inside.
TEST(OpencodeLogs, ReasoningAndTheCache) {
  struct Case {
    const char* name;
    OpencodeMessage message;
    Tokens want;
  };
  // The total tells where reasoning is. 400 + 300 + 100 + 2000 + 500 = 3300 needs the 100, so it
  // is beside output, which becomes 400. 1000 + 3000 + 600 = 4600 is complete without the 200, so
  // they are inside. Without a total it is taken to be beside. Reasoning that is inside cannot
  // exceed output, so 50 is cut to 5.
  const Case cases[] = {
      {"newer: total is all five, reasoning beside output",
       {.in = 400, .out = 300, .reasoning = 100, .cache_read = 2000, .cache_write = 500, .total = 3300},
       {.input = 400, .output = 400, .cache_write = 500, .cache_read = 2000, .reasoning = 100}},
      {"reasoning inside output: total 1000 + 3000 + 600",
       {.in = 1000, .out = 600, .reasoning = 200, .cache_read = 3000, .total = 4600},
       {.input = 1000, .output = 600, .cache_read = 3000, .reasoning = 200}},
      {"no total: reasoning beside output",
       {.in = 100, .out = 20, .reasoning = 50},
       {.input = 100, .output = 70, .reasoning = 50}},
      {"reasoning above output it is said to be inside: all of output",
       {.in = 10, .out = 5, .reasoning = 50, .total = 15},
       {.input = 10, .output = 5, .reasoning = 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const Source src = opencode_source(home.path());
    run_sql(src.root / "opencode.db", opencode_sql({{"msg_1", "ses_1", opencode(c.message)}}));
    const Scan s = scan(src);
    ASSERT_EQ(s.records.size(), 1u);
    const Tokens t = s.components();
    EXPECT_EQ(t.input, c.want.input);
    EXPECT_EQ(t.output, c.want.output);
    EXPECT_EQ(t.cache_read, c.want.cache_read);
    EXPECT_EQ(t.cache_write, c.want.cache_write);
    EXPECT_EQ(t.reasoning, c.want.reasoning);
    EXPECT_EQ(t.cache_write_1h, 0u);
  }
}

TEST(OpencodeLogs, RecordKeepsModelPlaceAndTime) {
  TempHome home;
  const Source src = opencode_source(home.path());
  OpencodeMessage m{.in = 10, .out = 1, .model = "gpt-5", .provider = "openai"};
  OpencodeMessage rooted = m;
  // A second later than m, which puts it second in the records and keeps it from looking like a
  // copy of the same message under another id.
  rooted.created += 1000;
  rooted.cwd.clear();
  std::string data = opencode(rooted);
  // With cwd cleared the root is written empty too, and is filled in here, so that the message has
  // a root and no cwd. If the text searched for were missing, replace would throw rather than
  // leave the case untested.
  data.replace(data.find("\"root\":\"\""), 9, "\"root\":\"/nowhere/acme/web\"");
  // The database has another name than opencode.db, so this also checks that such a name is found.
  run_sql(src.root / "opencode-dev.db", opencode_sql({{"msg_1", "ses_1", opencode(m)}, {"msg_2", "ses_1", data}}));
  const Scan s = scan(src);
  ASSERT_EQ(s.records.size(), 2u);
  EXPECT_EQ(s.records[0].ts_ms, 1773000000000);
  EXPECT_EQ(s.data.strings.at(s.records[0].model), "gpt-5");
  // The working folder is the place where there is one; the second message has only a root, and
  // that is used instead.
  EXPECT_EQ(s.data.strings.at(s.records[0].place), "/nowhere/acme/api");
  EXPECT_EQ(s.data.strings.at(s.records[1].place), "/nowhere/acme/web");
}

// A file that is no database, or one without messages, is unreadable, said
// with the reason, and counts nothing; the rest of the source still counts.
TEST(OpencodeLogs, ADatabaseThatCannotBeReadIsSaidSo) {
  struct Case {
    const char* name;
    std::string sql;   // run on opencode.db; empty: `text` is written there instead
    std::string text;
    const char* reason;
  };
  // The reasons are SQLite's own messages. They cover a file with the wrong content, a database
  // without the table, and a table without the column the figures are in.
  const Case cases[] = {
      {"not a database", "", "SQLite format 3 it is not", "file is not a database"},
      {"no message table", "CREATE TABLE session (id text);", "", "no such table: message"},
      {"no data column", "CREATE TABLE message (id text, time_created integer);", "", "no such column: data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const Source src = opencode_source(home.path());
    if (c.sql.empty()) brindlewick::testing::write_file(src.root / "opencode.db", c.text);
    else run_sql(src.root / "opencode.db", c.sql);
    // A good message of 42 tokens beside the bad database. It must still count, which shows that
    // one unreadable file does not end the scan of its source.
    append_file(src.root / "storage/message/ses_1/msg_1.json",
                opencode(OpencodeMessage{.in = 40, .out = 2}, "msg_1", "ses_1"));
    const Scan s = scan(src, home.path() / "cache");
    EXPECT_EQ(s.tokens(), 42u);
    EXPECT_EQ(s.diag.unreadable_files, 1u);
    ASSERT_EQ(s.diag.details.size(), 1u);
    // The detail has to name the file as well as the reason, since a source may hold several
    // databases.
    EXPECT_NE(s.diag.details[0].find("opencode.db: "), std::string::npos) << s.diag.details[0];
    EXPECT_NE(s.diag.details[0].find(c.reason), std::string::npos) << s.diag.details[0];
  }
}

// OpenCode running keeps its database in WAL mode, its log open, and may
// hold a write open while varnel reads: varnel reads what was committed,
// waits for nothing, leaves no lock, and makes no file beside the database
// (the -wal and -shm are OpenCode's; with OpenCode closed they are gone and
// stay gone).
TEST(OpencodeLogs, ReadWhileOpenCodeWrites) {
  TempHome home;
  const Source src = opencode_source(home.path());
  const fs::path db = src.root / "opencode.db";
  const fs::path cache = home.path() / "cache";
  const OpencodeMessage a{.in = 100, .out = 10}, b{.created = 1773000060000, .in = 200, .out = 20},
      c{.created = 1773000120000, .in = 300, .out = 30};
  run_sql(db, opencode_sql({{"msg_1", "ses_1", opencode(a)}}));
  // Lists what is in the source's folder. The names are sorted because a directory iterator gives
  // them in no set order.
  auto beside = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(src.root)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  // Returns SQLite's message instead of a code, so that a failed check prints the reason. The
  // message is copied before sqlite3_free releases it; freeing a null pointer, as after a success,
  // does nothing.
  auto exec = [](sqlite3* conn, const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &error);
    const std::string why = error ? error : "";
    sqlite3_free(error);
    return rc == SQLITE_OK ? std::string("ok") : why;
  };
  // The data is put between single quotes as it is, so a message used here must not contain one.
  auto insert = [](const std::string& id, const std::string& data) {
    return "INSERT INTO message VALUES ('" + id + "', 'ses_1', 1, 1, '" + data + "');";
  };
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
  // The journal mode is changed first and the insert then commits by itself, so msg_2 is committed
  // but may still be only in the -wal file. A reader that looked at the main file alone would miss
  // its 220 tokens.
  ASSERT_EQ(exec(writer, "PRAGMA journal_mode = WAL; " + insert("msg_2", opencode(b))), "ok");
  // BEGIN IMMEDIATE takes the write lock and keeps it, with msg_3 inserted but not committed. The
  // next scan runs in this state, so it must neither wait for the lock nor count the 330 tokens.
  ASSERT_EQ(exec(writer, "BEGIN IMMEDIATE; " + insert("msg_3", opencode(c))), "ok");
  const std::vector<std::string> running = {"opencode.db", "opencode.db-shm", "opencode.db-wal"};
  ASSERT_EQ(beside(), running);

  Scan s = scan(src, cache);
  EXPECT_EQ(s.tokens(), 110u + 220u);
  EXPECT_EQ(s.diag.unreadable_files, 0u);
  // The same three files as before the scan: none added, and none of the writer's removed.
  EXPECT_EQ(beside(), running);
  // No reader is left: a checkpoint that must wait for every one to finish
  // runs at once, without a busy handler.
  ASSERT_EQ(exec(writer, "COMMIT"), "ok");
  int logged = -1, copied = -1;
  // A TRUNCATE checkpoint copies the log into the database and empties it, which needs every
  // reader to be done with the log. A connection left reading by the scan would make it return
  // SQLITE_BUSY.
  EXPECT_EQ(sqlite3_wal_checkpoint_v2(writer, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logged, &copied), SQLITE_OK);

  s = scan(src, cache);
  EXPECT_EQ(s.tokens(), 110u + 220u + 330u);
  // The change is noticed although the checkpoint has just moved the data from the log into the
  // main file.
  EXPECT_EQ(s.report.files_read, 1u);
  // A message rewritten in place (its figures grew) counts as it is now.
  ASSERT_EQ(exec(writer, "UPDATE message SET data = '" + opencode(OpencodeMessage{.in = 100, .out = 90}) +
                             "' WHERE id = 'msg_1';"),
            "ok");
  s = scan(src, cache);
  // 100 + 90 = 190 takes the place of the 110 first stored for msg_1. Adding the new figures to
  // the old would give 300, and a fourth record.
  EXPECT_EQ(s.tokens(), 190u + 220u + 330u);
  EXPECT_EQ(s.records.size(), 3u);
  s = scan(src, cache);
  // With the rewritten message stored, a scan with no change in between reads nothing. The
  // database must count as unchanged even while its writer is still open.
  EXPECT_EQ(s.report.files_read, 0u);

  // OpenCode closes: its log is copied back and removed, and reading makes none.
  sqlite3_close(writer);
  // SQLite removes the log and its index when the last connection closes, so this also confirms
  // that no connection of the scans is still open. The database itself stays in WAL mode, which is
  // why the next scan has to take care not to create them again.
  ASSERT_EQ(beside(), std::vector<std::string>{"opencode.db"});
  s = scan(src, cache);
  EXPECT_EQ(s.tokens(), 190u + 220u + 330u);
  EXPECT_EQ(s.diag.unreadable_files, 0u);
  EXPECT_EQ(beside(), std::vector<std::string>{"opencode.db"});
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  // Exclusive access is granted only when nobody else holds a lock on the database, so success
  // shows that the scan just made has left none.
  EXPECT_EQ(exec(other, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT;"), "ok");
  sqlite3_close(other);
  EXPECT_EQ(scan(src).tokens(), 190u + 220u + 330u);
}

TEST(KimiLogs, WhatCountsAsUsage) {
  const std::string session = "sessions/ce3fa0aa/3f9a1c2e/";
  const std::string wire = session + "wire.jsonl";
  const std::string sub = session + "subagents/a1b2c3d4/wire.jsonl";
  const std::string meta = R"({"type": "metadata", "protocol_version": "1.3"})";
  const KimiCall a{.message_id = "chatcmpl-a", .input_other = 1200, .output = 300, .cache_read = 4000};  // 5500
  const KimiCall b{.message_id = "chatcmpl-b", .input_other = 40, .output = 2};                          // 42
  // The parent's copies keep the message id of a and differ in how deeply the call is wrapped,
  // which is how they are joined with the plain one. The times are set as JSON text, so the word
  // needs its own quotes while -5 is a number, valid JSON but no usable time.
  KimiCall a_in_parent = a, a_two_down = a, unnamed = b, no_usage = a, zero = a, bad_time = b, negative_time = b;
  a_in_parent.subagent_depth = 1;
  a_two_down.subagent_depth = 2;
  unnamed.message_id.clear();
  no_usage.usage = false;
  zero = KimiCall{.message_id = "chatcmpl-z"};
  bad_time.ts = "\"yesterday\"";
  negative_time.ts = "-5";
  // Two ordinary messages of a session that carry no usage. They must be passed over without being
  // reported as malformed.
  const std::string turn = kimi_line("TurnBegin", R"({"user_input": "hello"})");
  const std::string text = kimi_line("ContentPart", R"({"type": "text", "text": "Hi"})");
  // The payload before its type, as another writer might put them.
  const std::string payload_first =
      R"({"message": {"payload": {"message_id": "chatcmpl-p", "token_usage": {"input_other": 40, "output": 2}}, "type": "StatusUpdate"}, "timestamp": 1759312800})";

  // Calls without an id fall back to their place in the file, so two identical lines count as two:
  // 2 × 42 = 84. The four malformed lines are the cut object, the array and the two unusable
  // times. A session file directly under the first folder is not read, even with a valid call in
  // it; only the name wire.jsonl is.
  run_cases(
      {
          {"a call counts; other wire messages do not", {{wire, lines({meta, turn, text, kimi(a), text})}}, 1, 5500},
          {"a sub-agent's call counts once, in its own file and in its session's",
           {{wire, lines({meta, kimi(a_in_parent), kimi(b)})}, {sub, lines({meta, kimi(a)})}},
           2,
           5500 + 42},
          {"a sub-agent's sub-agent's call counts, once", {{wire, lines({kimi(a_two_down), kimi(a)})}}, 1, 5500},
          {"calls without an id are told apart by their place", {{wire, lines({kimi(unnamed), kimi(unnamed)})}}, 2, 84},
          {"only calls with usage count", {{wire, lines({kimi(no_usage), kimi(zero), kimi(b)})}}, 1, 42},
          {"members in another order", {{wire, lines({payload_first})}}, 1, 42},
          {"malformed lines are skipped and counted",
           {{wire, lines({kimi(a), "{\"timestamp\":", "[1]", kimi(bad_time), kimi(negative_time), kimi(b)})}},
           2,
           5500 + 42,
           4},
          {"a line not in UTF-8 is skipped and counted",
           {{wire, lines({kimi(a), "{\"timestamp\": 1, \"message\": {\"type\": \"Status\xff\"}}"})}},
           1,
           5500,
           0,
           1},
          {"a final line cut short waits", {{wire, lines({kimi(a)}) + kimi(b).substr(0, 60)}}, 1, 5500},
          {"only wire.jsonl is read",
           {{session + "context.jsonl", lines({kimi(a)})},
            {session + "subagents/a1b2c3d4/meta.json", kimi(a)},
            {"sessions/ce3fa0aa/3f9a1c2e.jsonl", lines({kimi(a)})}},
           0,
           0},
      },
      kimi_source);
}

// input_other is apart from the cache's reads and writes; reasoning is
// inside output.
TEST(KimiLogs, WhatIsInputCachedAndOutput) {
  struct Case {
    const char* name;
    KimiCall call;
    Tokens want;
  };
  // The input is already without the cached tokens, so 800 stays 800 beside 5200 read and 600
  // written. The 150 reasoning tokens are a part of the 200 output and can be no more than all of
  // it. A count that is text is taken as 0 and the rest of the call still counts.
  const Case cases[] = {
      {"cache reads and writes beside the input",
       {.input_other = 800, .output = 200, .cache_read = 5200, .cache_write = 600, .reasoning = "150"},
       {.input = 800, .output = 200, .cache_write = 600, .cache_read = 5200, .reasoning = 150}},
      {"reasoning above output is all of it",
       {.input_other = 10, .output = 5, .reasoning = "50"},
       {.input = 10, .output = 5, .reasoning = 5}},
      {"a count of another type is nothing",
       {.input_other = 10, .output = 5, .reasoning = "\"a lot\""},
       {.input = 10, .output = 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const Source src = kimi_source(home.path());
    append_file(src.root / "sessions/h/s/wire.jsonl", lines({kimi(c.call)}));
    const Scan s = scan(src);
    const Tokens t = s.components();
    EXPECT_EQ(t.input, c.want.input);
    EXPECT_EQ(t.output, c.want.output);
    EXPECT_EQ(t.cache_read, c.want.cache_read);
    EXPECT_EQ(t.cache_write, c.want.cache_write);
    EXPECT_EQ(t.reasoning, c.want.reasoning);
    ASSERT_EQ(s.records.size(), 1u);
    // The log gives seconds and the record holds milliseconds. The 500 at the end shows that the
    // fraction of a second is kept.
    EXPECT_EQ(s.records[0].ts_ms, 1759312800500);
    // The call here sets no model. Its record still refers to an entry in strings, the empty one,
    // so looking it up works as it does for other records.
    EXPECT_EQ(s.data.strings.at(s.records[0].model), "");
  }
}

TEST(DroidLogs, WhatCountsAsUsage) {
  const std::string folder = "sessions/-home-dev-acme-api/";
  const std::string settings = folder + "a3c5e7f9.settings.json";
  // 12000 + 3400 + 8000 + 150000 = 173400. The 900 thinking tokens are not added, being a part of
  // the output.
  const DroidTotals a{.in = 12000, .out = 3400, .cache_write = 8000, .cache_read = 150000, .thinking = 900};  // 173400
  // An extra member to splice into the settings document, which is why it ends with a comma and a
  // line break. Its 108000 tokens are the session's together with its sub-agents', and adding them
  // would count the sub-agents twice.
  const std::string inclusive =
      R"(  "inclusiveTokenUsage": {"inputTokens": 99000, "outputTokens": 9000, "cacheCreationTokens": 0, "cacheReadTokens": 0, "thinkingTokens": 0},
)";
  // One settings file gives one record for the whole session, and the file's name matters:
  // settings.json outside sessions is the user's own, and .settings.json has no session name
  // before the dot. Totals that are text or a list count nothing and are not malformed.
  run_cases(
      {
          {"a session's totals count", {{settings, droid_settings(a)}}, 1, 173400},
          {"the sub-agents' inclusive totals do not",
           {{settings, droid_settings(a, "gpt-5.1-codex", true, inclusive)}},
           1,
           173400},
          {"an older session in sessions/ itself counts",
           {{"sessions/c5e7a9b1.settings.json", droid_settings(a)}},
           1,
           173400},
          {"a session without totals counts nothing", {{settings, droid_settings(a, "x", false)}}, 0, 0},
          {"totals of another type count nothing",
           {{settings, R"({"model": "x", "tokenUsage": "n/a"})"},
            {folder + "b.settings.json", R"({"tokenUsage": [1]})"}},
           0,
           0},
          {"the conversation and the user's settings are not read",
           {{folder + "a3c5e7f9.jsonl", droid_settings(a)},
            {"settings.json", droid_settings(a)},
            {folder + ".settings.json", droid_settings(a)}},
           0,
           0},
          {"a document cut short waits, without counting as skipped",
           {{settings, droid_settings(a).substr(0, 80)}},
           0,
           0},
      },
      droid_source);
}

// A settings file holds running totals: each read adds what they grew by
// since the last, at the file's time, and a recount keeps what was added.
TEST(DroidLogs, EachReadAddsWhatTheTotalsGrewBy) {
  TempHome home;
  const Source src = droid_source(home.path());
  const fs::path cache = home.path() / "cache";
  const fs::path file = src.root / "sessions/-home-dev-acme-api/a3c5e7f9.settings.json";
  // The file's time is set by hand because it becomes the time of the record. It has to be set
  // after the writing, which would otherwise move it to now.
  const auto write_at = [&](const DroidTotals& t, const std::string& model, std::int64_t unix_s) {
    brindlewick::testing::write_file(file, droid_settings(t, model));
    fs::last_write_time(file,
                        fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(unix_s))));
  };
  constexpr std::int64_t kDay = 86400, kStart = 1763632800;  // 2025-11-20T10:00:00Z
  write_at({.in = 100, .out = 10, .cache_read = 1000}, "claude-opus-4-5-20251101", kStart);
  Scan s = scan(src, cache);
  // The first read has nothing to compare with, so the whole of the totals counts: 100 + 10 + 1000
  // = 1110.
  EXPECT_EQ(s.tokens(), 1110u);

  // Grown, and with another model: the growth, a day later.
  write_at({.in = 300, .out = 30, .cache_write = 50, .cache_read = 3000, .thinking = 20}, "gpt-5.1-codex",
           kStart + kDay);
  s = scan(src, cache);
  // The new totals add up to 300 + 30 + 50 + 3000 = 3380, of which 1110 were counted before. The
  // second record therefore holds the growth of 2270 and the sum equals the latest totals.
  EXPECT_EQ(s.tokens(), 3380u);
  ASSERT_EQ(s.records.size(), 2u);
  EXPECT_EQ(s.records[0].ts_ms, kStart * 1000);
  // The growth falls on the day of the second write, while the first record keeps its own day and
  // model. A later change of model must not relabel usage already counted.
  EXPECT_EQ(s.records[1].ts_ms, (kStart + kDay) * 1000);
  EXPECT_EQ(s.records[1].input, 200u);
  EXPECT_EQ(s.records[1].output, 20u);
  EXPECT_EQ(s.records[1].cache_write, 50u);
  EXPECT_EQ(s.records[1].cache_read, 2000u);
  EXPECT_EQ(s.records[1].reasoning, 20u);
  EXPECT_EQ(s.data.strings.at(s.records[0].model), "claude-opus-4-5-20251101");
  EXPECT_EQ(s.data.strings.at(s.records[1].model), "gpt-5.1-codex");

  // Rewritten with the same totals: nothing new.
  write_at({.in = 300, .out = 30, .cache_write = 50, .cache_read = 3000, .thinking = 20}, "gpt-5.1-codex",
           kStart + 2 * kDay);
  s = scan(src, cache);
  // The file is newer but its totals are the same, so the growth is 0 and no empty record is
  // added.
  EXPECT_EQ(s.tokens(), 3380u);
  EXPECT_EQ(s.records.size(), 2u);

  // Totals that fell started again: all of them are new.
  write_at({.in = 5, .out = 5}, "gpt-5.1-codex", kStart + 3 * kDay);
  s = scan(src, cache);
  // The totals fell from 3380 to 10, and subtracting would go below zero. They are taken as a
  // fresh start: 3380 + 10 = 3390, with nothing taken back from before.
  EXPECT_EQ(s.tokens(), 3390u);
  EXPECT_EQ(s.records.size(), 3u);

  const Scan warm = scan(src, cache);
  // The three records come from the cache alone, since the file now shows only its last totals.
  // Usage from before the restart cannot be read again once the cache is lost.
  EXPECT_EQ(warm.tokens(), 3390u);
  EXPECT_EQ(warm.report.files_read, 0u);
  // Without what was kept, only the totals of now are known.
  EXPECT_EQ(scan(src).tokens(), 10u);
}

TEST(DroidLogs, ARoutedSessionNamesTheModelTheRouterChose) {
  struct Case {
    const char* name;
    std::string model, extra, want;
  };
  // The router's choice as an extra member of the settings document, ending in a comma and a line
  // break so that it can be spliced in before the others.
  const std::string pick =
      R"(  "effectiveFactoryRouterModel": {"modelId": "claude-opus-4-5-20251101", "apiProvider": "anthropic", "reasoningEffort": "high"},
)";
  // The router's pick is used only when the session's model is the router itself. The third case
  // has the same pick left in the file beside a model chosen by hand, and there the chosen one
  // stands. Without a pick the router's own name is kept, not an empty one.
  const Case cases[] = {
      {"the router's pick", "factory-router", pick, "claude-opus-4-5-20251101"},
      {"the router before it chose", "factory-router", "", "factory-router"},
      {"a model chosen by hand", "gpt-5.1-codex", pick, "gpt-5.1-codex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const Source src = droid_source(home.path());
    brindlewick::testing::write_file(src.root / "sessions/-x/s.settings.json",
                                     droid_settings({.in = 10, .out = 1}, c.model, true, c.extra));
    const Scan s = scan(src);
    ASSERT_EQ(s.records.size(), 1u);
    EXPECT_EQ(s.data.strings.at(s.records[0].model), c.want);
  }
}

}  // namespace
}  // namespace varnel::testing
