/*
 * Builds sample logs of several coding tools, puts them on disk and runs the collector over them.
 * The row builders return JSON text and touch no files; lines() or gemini_document() joins rows,
 * append_file() writes them, and run_sql() does the same job for a SQLite database. A *_source()
 * function then describes where a tool's logs lie under a given home, and scan() collects from
 * that source and checks the records against the sums. The logs must be written at paths under the
 * source's root before scan() is called.
 */
#include "fixtures.h"

#include <sqlite3.h>

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace varnel::testing {
namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

// J keeps keys in the order they are inserted, so the text of a row is stable from run to run. The
// row comes back as one line with no newline at its end; lines() adds it.
std::string claude(const ClaudeRow& r) {
  J message{{"id", r.msg_id},
            {"type", "message"},
            {"role", "assistant"},
            {"model", r.model},
            {"content", J::array({J{{"type", "text"}, {"text", "hello"}}})}};
  // An empty id, request id or timestamp leaves its key out, so a test can tell a missing key from
  // an empty string.
  if (r.msg_id.empty()) message.erase("id");
  if (r.usage)
    message["usage"] = J{{"input_tokens", r.in},
                         {"cache_creation_input_tokens", r.cache_write},
                         {"cache_read_input_tokens", r.cache_read},
                         {"output_tokens", r.out}};
  // The 5-minute share is what remains of cache_write: 100 with a cache_write_1h of 30 gives 70
  // and 30. The fields are unsigned, so cache_write_1h must not exceed cache_write or the
  // difference wraps. Testing r.usage matters too, since indexing message["usage"] would create
  // the object that the test asked to leave out.
  if (r.usage && r.cache_write_1h != 0)
    message["usage"]["cache_creation"] = J{{"ephemeral_5m_input_tokens", r.cache_write - r.cache_write_1h},
                                           {"ephemeral_1h_input_tokens", r.cache_write_1h}};
  if (r.usage && r.web_searches != 0)
    message["usage"]["server_tool_use"] = J{{"web_search_requests", r.web_searches}, {"web_fetch_requests", 0}};
  J row{{"parentUuid", nullptr}, {"cwd", r.cwd},   {"sessionId", "s"},
        {"message", message},    {"type", r.type}, {"timestamp", r.ts}};
  if (!r.req_id.empty()) row["requestId"] = r.req_id;
  if (r.ts.empty()) row.erase("timestamp");
  return row.dump();
}

std::string codex_meta(const std::string& id, const std::string& cwd, const std::string& forked_from,
                       const std::string& remote, const std::string& ts) {
  J payload{{"id", id}, {"cwd", cwd}, {"originator", "codex_cli_rs"}};
  if (!forked_from.empty()) payload["forked_from_id"] = forked_from;
  if (!remote.empty()) payload["git"] = J{{"commit_hash", "abc"}, {"repository_url", remote}};
  return J{{"timestamp", ts}, {"type", "session_meta"}, {"payload", payload}}.dump();
}

std::string codex_turn(const std::string& model, const std::string& ts) {
  return J{{"timestamp", ts}, {"type", "turn_context"}, {"payload", {{"cwd", "/x"}, {"model", model}}}}.dump();
}

namespace {
// The cached and cache_write figures are already part of `in`, and reasoning is not added either,
// so the total is just in + out: in 100, cached 40, out 20, reasoning 5 gives 120.
J figures(const Figures& f) {
  J out{{"input_tokens", f.in}, {"cached_input_tokens", f.cached}};
  if (f.cache_write != 0) out["cache_write_input_tokens"] = f.cache_write;
  out["output_tokens"] = f.out;
  out["reasoning_output_tokens"] = f.reasoning;
  out["total_tokens"] = f.in + f.out;
  return out;
}
}  // namespace

// Running total and last call are written exactly as given and not compared, so the caller adds up
// the totals from row to row, or leaves them inconsistent on purpose.
std::string codex_tokens(const std::string& ts, const Figures& total, const Figures& last) {
  return J{{"timestamp", ts},
           {"type", "event_msg"},
           {"payload",
            {{"type", "token_count"},
             {"info", {{"total_token_usage", figures(total)}, {"last_token_usage", figures(last)}}}}}}
      .dump();
}

std::string codex_tokens_null(const std::string& ts) {
  return J{{"timestamp", ts}, {"type", "event_msg"}, {"payload", {{"type", "token_count"}, {"info", nullptr}}}}.dump();
}

// The last row gets its newline as well, so the results of several calls can be appended to one
// file without two rows running together.
std::string lines(std::initializer_list<std::string> rows) {
  std::string out;
  for (const auto& r : rows) out += r + "\n";
  return out;
}

void append_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // Appending lets a test grow a log between two scans; to start afresh it needs a new path.
  // Binary mode keeps "\n" as one byte on every platform, and the temporary stream closes at the
  // end of the statement, so the text is written out before the function returns.
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

namespace {
// A source as the defaults name it: `dir` is under home.
Source source_in(const fs::path& home, const std::string& name, const char* tool, const char* dir, Tool kind) {
  Source s;
  s.name = name;
  s.tool = tool;
  s.dir = std::string("~/") + dir;
  s.kind = kind;
  // With home /tmp/h and ".claude", dir reads "~/.claude" while root is /tmp/h/.claude. The `dir`
  // argument must be relative, because joining an absolute path would drop home.
  s.root = home / dir;
  return s;
}
}  // namespace

Source claude_source(const fs::path& home, const std::string& name) {
  return source_in(home, name, "claude_code", ".claude", Tool::kClaudeCode);
}

Source gemini_source(const fs::path& home, const std::string& name) {
  return source_in(home, name, "gemini_cli", ".gemini", Tool::kGeminiCli);
}

std::string gemini(const GeminiReply& r) {
  // Cached tokens stay out of the derived total: in 100, out 20, thoughts 5 and tool 3 give 128
  // whatever `cached` is. As 0 means "derive it", a total of 0 can't be written beside nonzero
  // figures.
  const std::uint64_t total = r.total ? r.total : r.in + r.out + r.thoughts + r.tool;
  std::string tokens = "null";
  if (r.tokens)
    tokens = "{\"input\":" + std::to_string(r.in) + ",\"output\":" + std::to_string(r.out) +
             ",\"cached\":" + std::to_string(r.cached) + ",\"thoughts\":" + std::to_string(r.thoughts) +
             ",\"tool\":" + std::to_string(r.tool) + ",\"total\":" + std::to_string(total) + "}";
  // The strings are pasted in without escaping, so a quote or backslash in a field must already be
  // escaped for JSON.
  return "{\"id\":\"" + r.id + "\",\"timestamp\":\"" + r.ts + "\",\"type\":\"" + r.type +
         "\",\"content\":[{\"text\":\"hello\"}],\"thoughts\":[],\"tokens\":" + tokens + ",\"model\":\"" + r.model +
         "\"}";
}

std::string gemini_document(std::initializer_list<std::string> messages) {
  std::string out =
      "{\n  \"sessionId\": \"1a2b3c4d-0000-4000-8000-000000000001\",\n  \"projectHash\": \"9f3c\",\n"
      "  \"startTime\": \"2025-09-01T10:00:00.000Z\",\n  \"lastUpdated\": \"2025-09-01T10:05:00.000Z\",\n"
      "  \"messages\": [";
  // The first separator has no comma and later ones do, so no comma trails the last message, and
  // an empty list still gives a valid empty array.
  const char* sep = "\n    ";
  for (const auto& m : messages) {
    out += sep + m;
    sep = ",\n    ";
  }
  return out + "\n  ]\n}";
}

Source qwen_source(const fs::path& home, const std::string& name) {
  return source_in(home, name, "qwen_code", ".qwen", Tool::kQwenCode);
}

std::string qwen(const QwenRecord& r) {
  // Thoughts, cached and tool tokens don't enter the derived total: prompt 1000 and candidates 50
  // give 1050 even with thoughts set.
  const std::uint64_t total = r.total ? r.total : r.prompt + r.candidates;
  std::string out = "{\"uuid\":\"" + r.uuid + "\",\"parentUuid\":null,\"sessionId\":\"s1\",\"timestamp\":\"" + r.ts +
                    "\",\"type\":\"" + r.type + "\",\"cwd\":\"" + r.cwd +
                    "\",\"version\":\"0.18.2\",\"message\":{\"role\":\"model\",\"parts\":[{\"text\":\"hello\"}]}";
  // Without usage the whole usageMetadata key is missing, unlike gemini(), which writes a null.
  if (r.usage)
    out += ",\"usageMetadata\":{\"promptTokenCount\":" + std::to_string(r.prompt) +
           ",\"candidatesTokenCount\":" + std::to_string(r.candidates) +
           ",\"cachedContentTokenCount\":" + std::to_string(r.cached) +
           ",\"thoughtsTokenCount\":" + std::to_string(r.thoughts) +
           ",\"toolUsePromptTokenCount\":" + std::to_string(r.tool) + ",\"totalTokenCount\":" + std::to_string(total) +
           "}";
  return out + ",\"model\":\"" + r.model + "\"}";
}

// Pass the same record as to qwen(): the uuid gets a "t-" prefix and parentUuid points back at the
// reply, while the total falls back in the same way so that both rows agree. The figures are
// written even when r.usage is false.
std::string qwen_telemetry(const QwenRecord& r) {
  return "{\"uuid\":\"t-" + r.uuid + "\",\"parentUuid\":\"" + r.uuid + "\",\"sessionId\":\"s1\",\"timestamp\":\"" +
         r.ts + "\",\"type\":\"system\",\"subtype\":\"ui_telemetry\",\"cwd\":\"" + r.cwd +
         "\",\"systemPayload\":{\"uiEvent\":{\"event.name\":\"qwen-code.api_response\",\"model\":\"" + r.model +
         "\",\"input_token_count\":" + std::to_string(r.prompt) +
         ",\"output_token_count\":" + std::to_string(r.candidates) +
         ",\"cached_content_token_count\":" + std::to_string(r.cached) +
         ",\"total_token_count\":" + std::to_string(r.total ? r.total : r.prompt + r.candidates) + "}}}";
}

Source opencode_source(const fs::path& home, const std::string& name) {
  return source_in(home, name, "opencode", ".local/share/opencode", Tool::kOpencode);
}

std::string opencode(const OpencodeMessage& m, const std::string& id, const std::string& session) {
  J out;
  if (!id.empty()) out["id"] = id;
  if (!session.empty()) out["sessionID"] = session;
  out["role"] = m.role;
  out["time"] = J{{"created", m.created}, {"completed", m.created + 4000}};
  // Other roles end here, with neither model nor tokens.
  if (m.role != "assistant") return out.dump();
  out["parentID"] = "msg_user";
  out["modelID"] = m.model;
  out["providerID"] = m.provider;
  out["mode"] = "build";
  out["agent"] = "build";
  out["path"] = J{{"cwd", m.cwd}, {"root", m.cwd}};
  out["cost"] = 0.01;
  if (m.tokens) {
    J tokens;
    // No total is derived here, unlike in gemini() and qwen(): 0 leaves the key out.
    if (m.total != 0) tokens["total"] = m.total;
    tokens["input"] = m.in;
    tokens["output"] = m.out;
    tokens["reasoning"] = m.reasoning;
    tokens["cache"] = J{{"read", m.cache_read}, {"write", m.cache_write}};
    out["tokens"] = tokens;
  }
  out["finish"] = "stop";
  return out.dump();
}

namespace {
// Makes an SQL string literal by doubling single quotes: it's becomes 'it''s'. The double quotes
// of JSON need no change inside it.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}
}  // namespace

// The tables are made only when absent, so running a second script on the same database adds rows,
// though a repeated message id fails on the primary key. The session table gets no rows; SQLite by
// default doesn't enforce the foreign key that points to it.
std::string opencode_sql(const std::vector<OpencodeRow>& rows) {
  // As OpenCode's migrations leave it, the tables usage is read from and their neighbours.
  std::string sql = R"(PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS `session` (`id` text PRIMARY KEY, `project_id` text NOT NULL, `parent_id` text,
  `slug` text NOT NULL, `directory` text NOT NULL, `title` text NOT NULL, `version` text NOT NULL,
  `time_created` integer NOT NULL, `time_updated` integer NOT NULL);
CREATE TABLE IF NOT EXISTS `message` (`id` text PRIMARY KEY, `session_id` text NOT NULL,
  `time_created` integer NOT NULL, `time_updated` integer NOT NULL, `data` text NOT NULL,
  FOREIGN KEY (`session_id`) REFERENCES `session`(`id`) ON UPDATE no action ON DELETE cascade);
CREATE INDEX IF NOT EXISTS `message_session_time_created_id_idx` ON `message` (`session_id`,`time_created`,`id`);
CREATE TABLE IF NOT EXISTS `part` (`id` text PRIMARY KEY, `message_id` text NOT NULL, `session_id` text NOT NULL,
  `time_created` integer NOT NULL, `time_updated` integer NOT NULL, `data` text NOT NULL);
)";
  for (const auto& r : rows) {
    const std::string created = std::to_string(r.created ? r.created : 1773000000000);
    // No columns are named, so the values must follow the column order of the CREATE TABLE above;
    // `created` fills both time columns.
    sql += "INSERT INTO `message` VALUES (" + quoted(r.id) + ", " + quoted(r.session) + ", " + created + ", " +
           created + ", " + quoted(r.data) + ");\n";
  }
  return sql;
}

// Returns void because ASSERT_EQ needs it. A failed assertion leaves this function but not the
// test that called it. Statements that ran before a failing one stay in effect unless the script
// opened a transaction.
void run_sql(const fs::path& path, const std::string& sql) {
  fs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  // Copied before sqlite3_free() releases the text; a null pointer means no error and can't be
  // turned into a string.
  const std::string why = error ? error : "";
  sqlite3_free(error);
  // Closed before the result is checked, since a failed assertion returns at once and would leave
  // the database open.
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << why;
}

Source codex_source(const fs::path& home, const std::string& name) {
  return source_in(home, name, "codex", ".codex", Tool::kCodex);
}

Tokens Scan::components() const {
  Tokens t;
  for (const auto& a : data.aggregates) t.add(a.tokens);
  return t;
}

std::uint64_t Scan::tokens() const { return components().total(); }

Scan scan(const Source& source, const fs::path& cache_dir, bool want_records, LongContextThresholds long_context,
          const fs::path& history_dir) {
  Scan s;
  CollectOptions o;
  o.cache_dir = cache_dir;
  o.history_dir = history_dir;
  o.want_records = want_records;
  o.long_context = std::move(long_context);
  s.data = collect_source(source, o, s.diag, &s.report);
  s.records = s.data.records;
  // Each kind of token is compared by itself, as equal totals would hide tokens counted under the
  // wrong kind. EXPECT_EQ reports every mismatch and goes on, and ASSERT_EQ can't be used in a
  // function that returns a value.
  if (want_records) {
    Tokens tokens;
    std::uint64_t records = 0;
    for (const auto& r : s.records) tokens.add(r.tokens());
    for (const auto& a : s.data.aggregates) records += a.records;
    const Tokens sums = s.components();
    EXPECT_EQ(tokens.input, sums.input) << "records and sums disagree";
    EXPECT_EQ(tokens.output, sums.output) << "records and sums disagree";
    EXPECT_EQ(tokens.cache_write, sums.cache_write) << "records and sums disagree";
    EXPECT_EQ(tokens.cache_read, sums.cache_read) << "records and sums disagree";
    EXPECT_EQ(tokens.reasoning, sums.reasoning) << "records and sums disagree";
    EXPECT_EQ(tokens.cache_write_1h, sums.cache_write_1h) << "records and sums disagree";
    EXPECT_EQ(tokens.web_searches, sums.web_searches) << "records and sums disagree";
    // The count catches a lost or doubled record that holds no tokens, which the sums above can't
    // show.
    EXPECT_EQ(records, s.records.size()) << "records and sums disagree";
  }
  return s;
}

Source kimi_source(const fs::path& home, const std::string& name) {
  return source_in(home, name, "kimi_cli", ".kimi", Tool::kKimiCli);
}

Source droid_source(const fs::path& home, const std::string& name) {
  return source_in(home, name, "droid", ".factory", Tool::kDroid);
}

// Both `payload` and `ts` go in as raw JSON, so a string value must bring its own quotes.
std::string kimi_line(const std::string& type, const std::string& payload, const std::string& ts) {
  return "{\"timestamp\": " + ts + ", \"message\": {\"type\": \"" + type + "\", \"payload\": " + payload + "}}";
}

std::string kimi(const KimiCall& c) {
  std::string usage = "null";
  if (c.usage)
    usage = "{\"input_other\": " + std::to_string(c.input_other) + ", \"output\": " + std::to_string(c.output) +
            ", \"input_cache_read\": " + std::to_string(c.cache_read) +
            ", \"input_cache_creation\": " + std::to_string(c.cache_write) + ", \"reasoning_output\": " + c.reasoning +
            "}";
  const std::string id = c.message_id.empty() ? "null" : "\"" + c.message_id + "\"";
  std::string event = "{\"type\": \"StatusUpdate\", \"payload\": {\"context_usage\": 0.02, \"token_usage\": " + usage +
                      ", \"message_id\": " + id + "}}";
  // Wraps from the inside out: depth 2 puts the StatusUpdate in the event of tool_0, and that in
  // the event of tool_1. The timestamp is added once, outside all the wrappers.
  for (int i = 0; i < c.subagent_depth; ++i)
    event = "{\"type\": \"SubagentEvent\", \"payload\": {\"parent_tool_call_id\": \"tool_" + std::to_string(i) +
            "\", \"agent_id\": \"a0000000\", \"subagent_type\": \"coder\", \"event\": " + event + "}}";
  return "{\"timestamp\": " + c.ts + ", \"message\": " + event + "}";
}

// `extra` is pasted in raw between two members, so each member in it must end with a comma.
std::string droid_settings(const DroidTotals& t, const std::string& model, bool usage, const std::string& extra) {
  std::string out = "{\n  \"model\": \"" + model + "\",\n  \"reasoningEffort\": \"high\",\n" + extra;
  if (usage)
    out += "  \"tokenUsage\": {\n    \"inputTokens\": " + std::to_string(t.in) +
           ",\n    \"outputTokens\": " + std::to_string(t.out) +
           ",\n    \"cacheCreationTokens\": " + std::to_string(t.cache_write) +
           ",\n    \"cacheReadTokens\": " + std::to_string(t.cache_read) +
           ",\n    \"thinkingTokens\": " + std::to_string(t.thinking) + ",\n    \"factoryCredits\": 1.5\n  },\n";
  // This closing member is written in every case, which is why the parts before it can all end in
  // a comma.
  return out + "  \"assistantActiveTimeMs\": 1200\n}\n";
}

}  // namespace varnel::testing
