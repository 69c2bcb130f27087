// Droid (Factory): {dir}/sessions/<work folder, its slashes as dashes>/
// <session id>.jsonl, the conversation, with <session id>.settings.json
// beside it (older sessions sit in {dir}/sessions itself). The .jsonl holds
// no usage; the settings file, one JSON document rewritten whole, holds the
// session's model and its running totals, tokenUsage {inputTokens,
// outputTokens, cacheCreationTokens, cacheReadTokens, thinkingTokens,
// factoryCredits}, the input apart from the cache's, thinking taken as part
// of the output. A session on "factory-router" names the model the router
// chose in effectiveFactoryRouterModel {modelId}. inclusiveTokenUsage adds the sessions of its sub-agents
// (childInclusiveTokenUsageBySessionId), which have settings of their own:
// not read, so that each counts once. No member says when the totals last
// changed.
//
// What a read of the file adds is what the totals grew by since the read
// before, at the file's modification time.
#include <algorithm>
#include <simdjson.h>

#include "varnel/base/hash.h"
#include "varnel/logs/members.h"
#include "varnel/logs/reader.h"

namespace varnel {
namespace {

namespace od = simdjson::ondemand;
using members::for_members;
using members::read_count;
using members::read_string;
using simdjson::error_code;
using simdjson::SUCCESS;

// The totals as FileParse::codex keeps them from one read to the next.
enum Slot : std::size_t { kInput, kOutput, kCacheWrite, kCacheRead, kThinking, kSlots };
static_assert(kSlots <= std::tuple_size_v<CodexFigures>);

constexpr std::string_view kSuffix = ".settings.json";

class DroidReader final : public LogReader {
 public:
  void begin(ReadFile& file) override {
    CodexState& st = file.out->codex;
    if (st.session_id.empty()) {
      std::string_view name = file.rel.substr(file.rel.rfind('/') + 1);
      if (name.ends_with(kSuffix)) name.remove_suffix(kSuffix.size());
      st.session_id = std::string(name);
    }
  }

  // The whole settings document.
  LineKind line(ReadFile& file, const char* p, std::size_t len, std::size_t capacity, std::uint64_t) override {
    od::document doc;
    od::object obj;
    if (auto kind = object_of(file, p, len, capacity, doc, obj); kind != LineKind::kRecord) return kind;
    std::string_view model, routed;
    CodexFigures now{};
    bool has_usage = false;
    if (auto bad = for_members(obj, [&](od::raw_json_string k, od::value& v) -> error_code {
          if (k == "model") return read_string(v, model);
          if (k == "effectiveFactoryRouterModel")
            return for_members(v, [&](od::raw_json_string rk, od::value& rv) -> error_code {
              return rk == "modelId" ? read_string(rv, routed) : SUCCESS;
            });
          if (k != "tokenUsage") return SUCCESS;
          return for_members(
              v,
              [&](od::raw_json_string uk, od::value& uv) -> error_code {
                if (uk == "inputTokens") return read_count(uv, now[kInput]);
                if (uk == "outputTokens") return read_count(uv, now[kOutput]);
                if (uk == "cacheCreationTokens") return read_count(uv, now[kCacheWrite]);
                if (uk == "cacheReadTokens") return read_count(uv, now[kCacheRead]);
                if (uk == "thinkingTokens") return read_count(uv, now[kThinking]);
                return SUCCESS;
              },
              &has_usage);
        }))
      return classify(bad);
    if (!members::at_end(doc)) return LineKind::kMalformed;
    CodexState& st = file.out->codex;
    // Factory's router picks a model once for the session and keeps its pick.
    if (model == "factory-router" && !routed.empty()) model = routed;
    if (!model.empty()) st.model = std::string(model);
    if (!has_usage) return LineKind::kIgnored;
    // Totals that fell were started again (the session's figures reset):
    // all of them are new. Never less than nothing.
    bool reset = !st.has_prev;
    for (std::size_t i = 0; i < kSlots && !reset; ++i) reset = now[i] < st.prev_total[i];
    CodexFigures grew{};
    for (std::size_t i = 0; i < kSlots; ++i) grew[i] = reset ? now[i] : now[i] - st.prev_total[i];
    st.prev_total = now;
    st.has_prev = true;
    RawRecord r;
    r.ts_ms = file.mtime_ms;
    r.input = grew[kInput];
    r.output = grew[kOutput];
    r.cache_write = grew[kCacheWrite];
    r.cache_read = grew[kCacheRead];
    r.reasoning = std::min(grew[kThinking], grew[kOutput]);
    if (r.total() == 0) return LineKind::kIgnored;
    // Named by the totals it brought the session to, the same whichever read
    // met them first.
    HashBuilder id;
    id.add("droid").add(st.session_id);
    for (std::size_t i = 0; i < kSlots; ++i) id.add(now[i]);
    r.id = id.hash128();
    // The session's key, so that counting can tell which session's totals a record is part of.
    r.fingerprint = HashBuilder().add("droid").add(st.session_id).hash128().lo;
    r.model = file.intern(st.model);
    file.out->records.push_back(r);
    return LineKind::kRecord;
  }
};

bool settings_file(std::string_view name) { return name.size() > kSuffix.size() && name.ends_with(kSuffix); }

constexpr LogFolder kFolders[] = {{"sessions", true, settings_file}};

}  // namespace

const Assistant& droid() {
  static const Assistant a{.kind = Tool::kDroid,
                           .tool = "droid",
                           .name = "Droid",
                           .dir = "~/.factory",
                           .folders = kFolders,
                           .make_reader = [] { return std::unique_ptr<LogReader>(new DroidReader); },
                           .document = settings_file,
                           .default_when_present = true,
                           .running_totals = true};
  return a;
}

}  // namespace varnel
