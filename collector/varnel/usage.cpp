#include "varnel/usage.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace varnel {

namespace {

bool better(const RawRecord& a, const RawRecord& b) {
  return a.total() > b.total() || (a.total() == b.total() && a.ts_ms < b.ts_ms);
}

}  // namespace

std::vector<RawRecord> final_records(const SourceFiles& sf, Tool kind) {
  std::size_t n = 0;
  for (const auto& f : sf.files) n += f.records.size();

  // Codex forks: the parents' event fingerprints, for the sessions some file forked from.
  std::unordered_map<std::uint32_t, std::unordered_set<std::uint64_t>> parent_events;
  if (kind == Tool::kCodex) {
    for (const auto& f : sf.files)
      if (f.parent != 0) parent_events.try_emplace(f.parent);
    if (!parent_events.empty()) {
      // Sessions are matched by id text; pool indexes are one per text.
      for (const auto& f : sf.files) {
        auto it = parent_events.find(f.session);
        if (it == parent_events.end()) continue;
        for (const auto& r : f.records) it->second.insert(r.fingerprint);
      }
    }
  }

  std::vector<RawRecord> out;
  out.reserve(n);
  std::unordered_map<Hash128, std::size_t, Hash128Hasher> index;
  index.reserve(n);
  for (const auto& f : sf.files) {
    const std::unordered_set<std::uint64_t>* copied = nullptr;
    if (f.parent != 0 && f.parent != f.session) {
      if (auto it = parent_events.find(f.parent); it != parent_events.end()) copied = &it->second;
    }
    for (const auto& r : f.records) {
      if (copied && copied->contains(r.fingerprint)) continue;
      auto [it, inserted] = index.try_emplace(r.id, out.size());
      if (inserted) out.push_back(r);
      else if (better(r, out[it->second])) out[it->second] = r;
    }
  }
  std::sort(out.begin(), out.end(), [](const RawRecord& a, const RawRecord& b) {
    if (a.ts_ms != b.ts_ms) return a.ts_ms < b.ts_ms;
    if (a.id.hi != b.id.hi) return a.id.hi < b.id.hi;
    return a.id.lo < b.id.lo;
  });
  return out;
}

}  // namespace varnel
