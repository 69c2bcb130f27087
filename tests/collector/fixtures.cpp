#include "fixtures.h"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace varnel::testing {
namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

std::string claude(const ClaudeRow& r) {
  J message{{"id", r.msg_id},
            {"type", "message"},
            {"role", "assistant"},
            {"model", r.model},
            {"content", J::array({J{{"type", "text"}, {"text", "hello"}}})}};
  if (r.msg_id.empty()) message.erase("id");
  if (r.usage)
    message["usage"] = J{{"input_tokens", r.in},
                         {"cache_creation_input_tokens", r.cache_write},
                         {"cache_read_input_tokens", r.cache_read},
                         {"output_tokens", r.out}};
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
J figures(const Figures& f) {
  J out{{"input_tokens", f.in}, {"cached_input_tokens", f.cached}};
  if (f.cache_write != 0) out["cache_write_input_tokens"] = f.cache_write;
  out["output_tokens"] = f.out;
  out["reasoning_output_tokens"] = f.reasoning;
  out["total_tokens"] = f.in + f.out;
  return out;
}
}  // namespace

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

std::string lines(std::initializer_list<std::string> rows) {
  std::string out;
  for (const auto& r : rows) out += r + "\n";
  return out;
}

void append_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

Source claude_source(const fs::path& home, const std::string& name) {
  Source s;
  s.name = name;
  s.tool = "claude_code";
  s.dir = "~/.claude";
  s.kind = Tool::kClaudeCode;
  s.root = home / ".claude";
  return s;
}

Source gemini_source(const fs::path& home, const std::string& name) {
  Source s;
  s.name = name;
  s.tool = "gemini_cli";
  s.dir = "~/.gemini";
  s.kind = Tool::kGeminiCli;
  s.root = home / ".gemini";
  return s;
}

std::string gemini(const GeminiReply& r) {
  const std::uint64_t total = r.total ? r.total : r.in + r.out + r.thoughts + r.tool;
  std::string tokens = "null";
  if (r.tokens)
    tokens = "{\"input\":" + std::to_string(r.in) + ",\"output\":" + std::to_string(r.out) +
             ",\"cached\":" + std::to_string(r.cached) + ",\"thoughts\":" + std::to_string(r.thoughts) +
             ",\"tool\":" + std::to_string(r.tool) + ",\"total\":" + std::to_string(total) + "}";
  return "{\"id\":\"" + r.id + "\",\"timestamp\":\"" + r.ts + "\",\"type\":\"" + r.type +
         "\",\"content\":[{\"text\":\"hello\"}],\"thoughts\":[],\"tokens\":" + tokens + ",\"model\":\"" + r.model +
         "\"}";
}

std::string gemini_document(std::initializer_list<std::string> messages) {
  std::string out =
      "{\n  \"sessionId\": \"1a2b3c4d-0000-4000-8000-000000000001\",\n  \"projectHash\": \"9f3c\",\n"
      "  \"startTime\": \"2025-09-01T10:00:00.000Z\",\n  \"lastUpdated\": \"2025-09-01T10:05:00.000Z\",\n"
      "  \"messages\": [";
  const char* sep = "\n    ";
  for (const auto& m : messages) {
    out += sep + m;
    sep = ",\n    ";
  }
  return out + "\n  ]\n}";
}

Source kimi_source(const fs::path& home, const std::string& name) {
  Source s;
  s.name = name;
  s.tool = "kimi_cli";
  s.dir = "~/.kimi";
  s.kind = Tool::kKimiCli;
  s.root = home / ".kimi";
  return s;
}

Source droid_source(const fs::path& home, const std::string& name) {
  Source s;
  s.name = name;
  s.tool = "droid";
  s.dir = "~/.factory";
  s.kind = Tool::kDroid;
  s.root = home / ".factory";
  return s;
}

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
  for (int i = 0; i < c.subagent_depth; ++i)
    event = "{\"type\": \"SubagentEvent\", \"payload\": {\"parent_tool_call_id\": \"tool_" + std::to_string(i) +
            "\", \"agent_id\": \"a0000000\", \"subagent_type\": \"coder\", \"event\": " + event + "}}";
  return "{\"timestamp\": " + c.ts + ", \"message\": " + event + "}";
}

std::string droid_settings(const DroidTotals& t, const std::string& model, bool usage, const std::string& extra) {
  std::string out = "{\n  \"model\": \"" + model + "\",\n  \"reasoningEffort\": \"high\",\n" + extra;
  if (usage)
    out += "  \"tokenUsage\": {\n    \"inputTokens\": " + std::to_string(t.in) +
           ",\n    \"outputTokens\": " + std::to_string(t.out) +
           ",\n    \"cacheCreationTokens\": " + std::to_string(t.cache_write) +
           ",\n    \"cacheReadTokens\": " + std::to_string(t.cache_read) +
           ",\n    \"thinkingTokens\": " + std::to_string(t.thinking) + ",\n    \"factoryCredits\": 1.5\n  },\n";
  return out + "  \"assistantActiveTimeMs\": 1200\n}\n";
}

Source codex_source(const fs::path& home, const std::string& name) {
  Source s;
  s.name = name;
  s.tool = "codex";
  s.dir = "~/.codex";
  s.kind = Tool::kCodex;
  s.root = home / ".codex";
  return s;
}

Tokens Scan::components() const {
  Tokens t;
  for (const auto& a : data.aggregates) t.add(a.tokens);
  return t;
}

std::uint64_t Scan::tokens() const { return components().total(); }

Scan scan(const Source& source, const fs::path& cache_dir, bool want_records, LongContextThresholds long_context) {
  Scan s;
  CollectOptions o;
  o.cache_dir = cache_dir;
  o.want_records = want_records;
  o.long_context = std::move(long_context);
  s.data = collect_source(source, o, s.diag, &s.report);
  s.records = s.data.records;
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
    EXPECT_EQ(records, s.records.size()) << "records and sums disagree";
  }
  return s;
}

}  // namespace varnel::testing
