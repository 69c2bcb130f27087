#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "varnel/base/diagnostics.h"
#include "varnel/base/record.h"
#include "varnel/cache/collect.h"
#include "varnel/logs/config.h"

namespace varnel::testing {

// One Claude Code log row. Defaults give an assistant row with usage.
struct ClaudeRow {
  std::string ts = "2025-06-10T12:00:00.000Z";
  std::string msg_id = "msg_1";
  std::string req_id = "req_1";
  std::uint64_t in = 0, out = 0, cache_write = 0, cache_read = 0;
  // Written as cache_creation and server_tool_use when not 0; cache_write is the total.
  std::uint64_t cache_write_1h = 0, web_searches = 0;
  std::string type = "assistant";
  std::string model = "claude-sonnet-4-5";
  std::string cwd = "/nowhere/acme/api";
  bool usage = true;
};
std::string claude(const ClaudeRow& row);

// Codex rollout rows.
struct Figures {
  std::uint64_t in = 0, cached = 0, out = 0, reasoning = 0;
  std::uint64_t cache_write = 0;  // inside `in`, as `cached` is; written only when not 0, as older Codex did
};
std::string codex_meta(const std::string& id, const std::string& cwd, const std::string& forked_from = "",
                       const std::string& remote = "", const std::string& ts = "2025-06-10T09:00:00.000Z");
std::string codex_turn(const std::string& model, const std::string& ts = "2025-06-10T09:00:00.000Z");
std::string codex_tokens(const std::string& ts, const Figures& total, const Figures& last);
std::string codex_tokens_null(const std::string& ts);

// A Gemini CLI message, as a .jsonl line or an item of an older session's
// `messages`. Defaults give a reply with tokens.
struct GeminiReply {
  std::string id = "m1";
  std::string ts = "2025-10-02T09:30:08.000Z";
  std::uint64_t in = 0, out = 0, cached = 0, thoughts = 0, tool = 0;
  std::uint64_t total = 0;  // 0: in + out + thoughts + tool, as the API gives it
  std::string type = "gemini";
  std::string model = "gemini-2.5-pro";
  bool tokens = true;  // false: "tokens": null
};
std::string gemini(const GeminiReply& reply);
// An older session file: one document holding `messages`.
std::string gemini_document(std::initializer_list<std::string> messages);

// A Qwen Code record, one line of a session. Defaults give a reply whose
// usage is given, total included, as an OpenAI-compatible API's.
struct QwenRecord {
  std::string uuid = "a1";
  std::string ts = "2026-03-02T09:00:12.000Z";
  std::uint64_t prompt = 0, cached = 0, candidates = 0, thoughts = 0, tool = 0;
  std::uint64_t total = 0;  // 0: prompt + candidates
  std::string type = "assistant";
  std::string model = "coder-model";
  std::string cwd = "/home/dev/acme";
  bool usage = true;
};
std::string qwen(const QwenRecord& record);
// The `ui_telemetry` record Qwen Code writes beside a reply, with its figures.
std::string qwen_telemetry(const QwenRecord& reply);
// An OpenCode message as JSON: the database's `data`, or with `id` and
// `session` given an older version's message file. Defaults give an
// assistant message with tokens.
struct OpencodeMessage {
  std::string role = "assistant";
  std::int64_t created = 1773000000000;  // 2026-03-08T20:00:00Z
  std::uint64_t in = 0, out = 0, reasoning = 0, cache_read = 0, cache_write = 0;
  std::uint64_t total = 0;  // written when not 0, as newer versions do
  std::string model = "claude-sonnet-4-5";
  std::string provider = "anthropic";
  std::string cwd = "/nowhere/acme/api";
  bool tokens = true;
};
std::string opencode(const OpencodeMessage& m, const std::string& id = "", const std::string& session = "");
// A row of OpenCode's `message` table; `created` 0: the message's own time.
struct OpencodeRow {
  std::string id;
  std::string session = "ses_1";
  std::string data;
  std::int64_t created = 0;
};
// The SQL that makes a database shaped like OpenCode's, in WAL mode, with `rows`.
std::string opencode_sql(const std::vector<OpencodeRow>& rows);
// Runs `sql` on the database at `path`, made when missing; fails the test on an error.
void run_sql(const std::filesystem::path& path, const std::string& sql);

std::string lines(std::initializer_list<std::string> rows);  // each followed by "\n"
void append_file(const std::filesystem::path& path, const std::string& text);

Source claude_source(const std::filesystem::path& home, const std::string& name = "Claude Code");
Source codex_source(const std::filesystem::path& home, const std::string& name = "Codex");
Source gemini_source(const std::filesystem::path& home, const std::string& name = "Gemini CLI");
Source qwen_source(const std::filesystem::path& home, const std::string& name = "Qwen Code");
Source opencode_source(const std::filesystem::path& home, const std::string& name = "OpenCode");

struct Scan {
  SourceData data;
  std::vector<RawRecord> records;  // the counted ones, by time
  Diagnostics diag;
  ScanReport report;
  std::uint64_t tokens() const;
  Tokens components() const;  // from the sums
};
// Scans with the cache in `cache_dir` (none when empty), the sums split by
// `long_context`. Tokens come from the sums the statistics use; with
// `want_records` the records must agree.
// With `history_dir`, the history kept there is taken in and added to.
Scan scan(const Source& source, const std::filesystem::path& cache_dir = {}, bool want_records = true,
          LongContextThresholds long_context = {}, const std::filesystem::path& history_dir = {});

// A Kimi CLI wire.jsonl line: a StatusUpdate with token_usage, wrapped in
// `subagent_depth` SubagentEvents. Defaults give a call with usage.
struct KimiCall {
  std::string message_id = "chatcmpl-1";  // empty: null
  std::string ts = "1759312800.5";        // the line's timestamp, as JSON
  std::uint64_t input_other = 0, output = 0, cache_read = 0, cache_write = 0;
  std::string reasoning = "null";  // reasoning_output, as JSON
  int subagent_depth = 0;
  bool usage = true;  // false: "token_usage": null
};
std::string kimi(const KimiCall& call);
std::string kimi_line(const std::string& type, const std::string& payload, const std::string& ts = "1759312800.5");

// A Droid <session id>.settings.json with tokenUsage (none when `usage` is
// false) and `extra` members before it.
struct DroidTotals {
  std::uint64_t in = 0, out = 0, cache_write = 0, cache_read = 0, thinking = 0;
};
std::string droid_settings(const DroidTotals& t, const std::string& model = "claude-opus-4-5-20251101",
                           bool usage = true, const std::string& extra = "");

Source kimi_source(const std::filesystem::path& home, const std::string& name = "Kimi CLI");
Source droid_source(const std::filesystem::path& home, const std::string& name = "Droid");
}  // namespace varnel::testing
