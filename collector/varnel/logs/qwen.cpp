// Qwen Code: {dir}/projects/<working folder, separators as dashes>/chats/
// <session id>.jsonl, archived sessions moved whole into chats/archive/;
// older versions kept the same files in {dir}/tmp/<project hash>/chats/.
// Records are appended one per line: {uuid, parentUuid, sessionId,
// timestamp, type, subtype, cwd, version, message, usageMetadata, model,
// systemPayload, ...}. A session branched or resumed elsewhere copies its
// records with their uuids.
//
// A reply is a record of type "assistant" with uuid, timestamp, model, cwd
// and usageMetadata, the API's figures: promptTokenCount (the cached part
// included), cachedContentTokenCount, candidatesTokenCount,
// thoughtsTokenCount, toolUsePromptTokenCount, totalTokenCount (an early
// version wrote them as {input, cached, output, thoughts, tool, total}).
// Each response is also repeated in a "ui_telemetry" system record, which is
// not counted. Where the thoughts are depends on the API behind it: from
// Gemini's they are beside the candidates, the total being their sum with the
// prompt; from an OpenAI-compatible one they are inside the candidates, the
// total being prompt plus candidates.
#include <algorithm>
#include <simdjson.h>
#include <unordered_map>

#include "varnel/base/clock.h"
#include "varnel/base/hash.h"
#include "varnel/logs/members.h"
#include "varnel/logs/reader.h"

namespace varnel {
namespace {

namespace od = simdjson::ondemand;
using members::add_capped;
using members::for_members;
using members::read_count;
using members::read_string;
using simdjson::error_code;
using simdjson::SUCCESS;

struct Row {
  std::string_view type, uuid, model, cwd, stamp;
  std::uint64_t prompt = 0, cached = 0, candidates = 0, thoughts = 0, tool = 0, total = 0;
  bool has_usage = false;
};

error_code read_usage(od::value& v, Row& row) {
  return for_members(
      v,
      [&](od::raw_json_string k, od::value& uv) -> error_code {
        if (k == "promptTokenCount" || k == "input") return read_count(uv, row.prompt);
        if (k == "candidatesTokenCount" || k == "output") return read_count(uv, row.candidates);
        if (k == "cachedContentTokenCount" || k == "cached") return read_count(uv, row.cached);
        if (k == "thoughtsTokenCount" || k == "thoughts") return read_count(uv, row.thoughts);
        if (k == "toolUsePromptTokenCount" || k == "tool") return read_count(uv, row.tool);
        if (k == "totalTokenCount" || k == "total") return read_count(uv, row.total);
        return SUCCESS;
      },
      &row.has_usage);
}

class QwenReader final : public LogReader {
 public:
  void begin(ReadFile&) override { index_.clear(); }

  LineKind line(ReadFile& file, const char* p, std::size_t len, std::size_t capacity,
                std::uint64_t line_offset) override {
    od::document doc;
    od::object obj;
    if (auto kind = object_of(file, p, len, capacity, doc, obj); kind != LineKind::kRecord) return kind;
    Row row;
    auto e = for_members(obj, [&](od::raw_json_string k, od::value& v) -> error_code {
      if (k == "type") return read_string(v, row.type);
      if (k == "uuid") return read_string(v, row.uuid);
      if (k == "model") return read_string(v, row.model);
      if (k == "cwd") return read_string(v, row.cwd);
      if (k == "timestamp") return read_string(v, row.stamp);
      if (k == "usageMetadata") return read_usage(v, row);
      return SUCCESS;
    });
    if (e) return classify(e);
    if (!members::at_end(doc)) return LineKind::kMalformed;
    if (row.type != "assistant" || !row.has_usage) return LineKind::kIgnored;
    const auto ts = parse_timestamp_ms(row.stamp);
    if (!ts) return LineKind::kMalformed;

    RawRecord r;
    r.ts_ms = *ts;
    const std::uint64_t cached = std::min(row.cached, row.prompt);
    const std::uint64_t beside = add_capped(add_capped(row.prompt, row.candidates), row.thoughts);
    // Thoughts beside the candidates only when the total counts them apart,
    // so that an OpenAI-compatible reply's reasoning is never counted twice.
    const bool thoughts_apart = row.total != 0 && row.total >= beside;
    // Tool-use prompt tokens likewise: added to input only when the total
    // shows them outside the prompt.
    const bool tool_apart = row.total == 0 || row.total >= add_capped(beside, row.tool);
    r.input = add_capped(row.prompt - cached, tool_apart ? row.tool : 0);
    r.cache_read = cached;
    r.output = thoughts_apart ? add_capped(row.candidates, row.thoughts) : std::max(row.candidates, row.thoughts);
    r.reasoning = row.thoughts;
    if (r.total() == 0) return LineKind::kIgnored;
    if (!row.uuid.empty()) {
      // Record uuids are the same in every copy of a session: branched,
      // resumed or archived.
      r.id = HashBuilder().add("qwen").add(row.uuid).hash128();
    } else {
      r.id = HashBuilder().add("qwen-row").add(file.rel).add(line_offset).hash128();
    }
    r.model = file.intern(row.model);
    r.place = file.intern(row.cwd);
    auto [it, inserted] = index_.try_emplace(r.id, file.out->records.size());
    // A record written again under its uuid: the copy the ledger would keep.
    if (inserted) file.out->records.push_back(r);
    else if (better(r, file.out->records[it->second])) file.out->records[it->second] = r;
    return LineKind::kRecord;
  }

 private:
  std::unordered_map<Hash128, std::size_t, Hash128Hasher> index_;  // this file's records by id
};

// "<session id>.jsonl", the id a UUID: what Qwen Code itself takes for a
// session, so that other files in a project's folder are passed over.
bool session_file(std::string_view name) {
  if (!name.ends_with(".jsonl")) return false;
  const std::string_view id = name.substr(0, name.size() - 6);
  if (id.size() < 32 || id.size() > 36) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

constexpr LogFolder kFolders[] = {{"projects", true, session_file}, {"tmp", true, session_file}};
// Qwen Code keeps its sessions under $QWEN_RUNTIME_DIR when set, else under
// $QWEN_HOME, else ~/.qwen.
constexpr std::string_view kDirEnv[] = {"QWEN_RUNTIME_DIR", "QWEN_HOME"};

}  // namespace

const Assistant& qwen_code() {
  static const Assistant a{.kind = Tool::kQwenCode,
                           .tool = "qwen_code",
                           .name = "Qwen Code",
                           .dir = "~/.qwen",
                           .folders = kFolders,
                           .make_reader = [] { return std::unique_ptr<LogReader>(new QwenReader); },
                           .default_when_present = true,
                           .dir_env = kDirEnv};
  return a;
}

}  // namespace varnel
