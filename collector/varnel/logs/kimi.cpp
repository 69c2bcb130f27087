// Kimi CLI: {dir}/sessions/<MD5 of the work folder>/<session id>/wire.jsonl,
// and a sub-agent's own subagents/<agent id>/wire.jsonl in its session's
// folder. After a {"type": "metadata", "protocol_version"} line, each line is
// {"timestamp": <Unix seconds>, "message": {"type", "payload"}}. A model
// call's usage is a StatusUpdate's payload: token_usage {input_other,
// output, input_cache_read, input_cache_creation, reasoning_output} and
// message_id, the response's own id. The session's file repeats its
// sub-agents' events as SubagentEvent {event: {type, payload}}, nested once
// for each level of sub-agent. No line names the model.
#include <algorithm>
#include <cmath>
#include <simdjson.h>

#include "varnel/base/hash.h"
#include "varnel/logs/members.h"
#include "varnel/logs/reader.h"

namespace varnel {
namespace {

namespace od = simdjson::ondemand;
using members::for_members;
using members::read_count;
using members::read_number;
using members::read_string;
using simdjson::error_code;
using simdjson::SUCCESS;

// input_other is the input neither read from nor written to the cache;
// output holds reasoning_output, where the provider tells it.
struct Usage {
  std::uint64_t input_other = 0, output = 0, cache_read = 0, cache_write = 0, reasoning = 0;
  bool present = false;
};

error_code read_usage(od::value& v, Usage& u) {
  return for_members(
      v,
      [&](od::raw_json_string k, od::value& f) -> error_code {
        if (k == "input_other") return read_count(f, u.input_other);
        if (k == "output") return read_count(f, u.output);
        if (k == "input_cache_read") return read_count(f, u.cache_read);
        if (k == "input_cache_creation") return read_count(f, u.cache_write);
        if (k == "reasoning_output") return read_count(f, u.reasoning);
        return SUCCESS;
      },
      &u.present);
}

// A sub-agent's sub-agent is one level more; deeper than any real nesting
// is passed over.
constexpr int kMaxDepth = 8;

// One {type, payload} of the chain from the line's message down to the
// event that holds usage. Members may come in any order, so all three are
// read before the types are looked at.
struct Envelope {
  std::string_view type, message_id;
  Usage usage;
};

error_code read_envelope(od::value& v, Envelope* chain, int depth, int& deepest) {
  deepest = std::max(deepest, depth);
  Envelope& env = chain[depth];
  return for_members(v, [&](od::raw_json_string k, od::value& f) -> error_code {
    if (k == "type") return read_string(f, env.type);
    if (k != "payload") return SUCCESS;
    return for_members(f, [&](od::raw_json_string pk, od::value& pv) -> error_code {
      if (pk == "token_usage") return read_usage(pv, env.usage);
      if (pk == "message_id") return read_string(pv, env.message_id);
      if (pk == "event" && depth + 1 < kMaxDepth) return read_envelope(pv, chain, depth + 1, deepest);
      return SUCCESS;
    });
  });
}

class KimiReader final : public LogReader {
 public:
  void begin(ReadFile&) override {}

  LineKind line(ReadFile& file, const char* p, std::size_t len, std::size_t capacity,
                std::uint64_t line_offset) override {
    od::document doc;
    od::object obj;
    if (auto kind = object_of(file, p, len, capacity, doc, obj); kind != LineKind::kRecord) return kind;
    Envelope chain[kMaxDepth];
    int deepest = -1;
    double seconds = 0;
    bool has_time = false;
    if (auto bad = for_members(obj, [&](od::raw_json_string k, od::value& v) -> error_code {
          if (k == "timestamp") return read_number(v, seconds, has_time);
          if (k == "message") return read_envelope(v, chain, 0, deepest);
          return SUCCESS;
        }))
      return classify(bad);
    if (!members::at_end(doc)) return LineKind::kMalformed;
    // A StatusUpdate, itself or inside SubagentEvents only.
    int at = 0;
    while (at < deepest && chain[at].type == "SubagentEvent") ++at;
    if (deepest < 0 || chain[at].type != "StatusUpdate" || !chain[at].usage.present) return LineKind::kIgnored;
    const Envelope& env = chain[at];
    const Usage& u = env.usage;
    RawRecord r;
    r.input = u.input_other;
    r.output = u.output;
    r.cache_read = u.cache_read;
    r.cache_write = u.cache_write;
    r.reasoning = std::min(u.reasoning, u.output);
    if (r.total() == 0) return LineKind::kIgnored;
    // Seconds since 1970, between then and the year 5138.
    if (!has_time || !(seconds > 0 && seconds < 1e11)) return LineKind::kMalformed;
    r.ts_ms = static_cast<std::int64_t>(std::llround(seconds * 1000));
    // The response's id is the same in the sub-agent's file and in its
    // session's copy: the two count once.
    if (!env.message_id.empty()) r.id = HashBuilder().add("kimi").add(env.message_id).hash128();
    else r.id = HashBuilder().add("kimi-row").add(file.rel).add(line_offset).hash128();
    file.out->records.push_back(r);
    return LineKind::kRecord;
  }
};

bool wire_file(std::string_view name) { return name == "wire.jsonl"; }

constexpr LogFolder kFolders[] = {{"sessions", true, wire_file}};
constexpr std::string_view kDirEnv[] = {"KIMI_SHARE_DIR"};

}  // namespace

const Assistant& kimi_cli() {
  static const Assistant a{.kind = Tool::kKimiCli,
                           .tool = "kimi_cli",
                           .name = "Kimi CLI",
                           .dir = "~/.kimi",
                           .folders = kFolders,
                           .make_reader = [] { return std::unique_ptr<LogReader>(new KimiReader); },
                           .default_when_present = true,
                           .dir_env = kDirEnv};
  return a;
}

}  // namespace varnel
