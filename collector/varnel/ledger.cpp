#include "varnel/ledger.h"

#include <algorithm>

#include "varnel/hash.h"

namespace varnel {

std::int64_t bucket_of(std::int64_t ts_ms) {
  std::int64_t b = ts_ms / kBucketMs;
  if (ts_ms % kBucketMs < 0) --b;
  return b;
}

void Aggregates::add(const RawRecord& r) {
  Sum& s = map_[Key{bucket_of(r.ts_ms), r.model, r.place}];
  s.tokens += r.total();
  s.records += 1;
}

void Aggregates::remove(const RawRecord& r) {
  auto it = map_.find(Key{bucket_of(r.ts_ms), r.model, r.place});
  if (it == map_.end()) return;
  it->second.tokens -= std::min(it->second.tokens, r.total());
  if (it->second.records <= 1) map_.erase(it);
  else it->second.records -= 1;
}

std::vector<Aggregate> Aggregates::sorted() const {
  std::vector<Aggregate> out;
  out.reserve(map_.size());
  for (const auto& [k, s] : map_) out.push_back({k.bucket, k.model, k.place, s.tokens, s.records});
  std::sort(out.begin(), out.end(), [](const Aggregate& a, const Aggregate& b) {
    if (a.bucket != b.bucket) return a.bucket < b.bucket;
    if (a.model != b.model) return a.model < b.model;
    return a.place < b.place;
  });
  return out;
}

void Aggregates::load(const std::vector<Aggregate>& list) {
  map_.clear();
  map_.reserve(list.size());
  for (const auto& a : list) map_[Key{a.bucket, a.model, a.place}] = Sum{a.tokens, a.records};
}

std::uint64_t codex_event_id(const std::string& session, std::uint64_t fingerprint) {
  return HashBuilder().add("codex").add(session).add(fingerprint).hash128().lo;
}

bool better(const RawRecord& a, const RawRecord& b) {
  return a.total() > b.total() || (a.total() == b.total() && a.ts_ms < b.ts_ms);
}

void Ledger::load(std::vector<LedgerEntry> sorted) {
  sorted_ = std::move(sorted);
  added_.clear();
}

LedgerEntry* Ledger::find(std::uint64_t id) {
  return const_cast<LedgerEntry*>(static_cast<const Ledger*>(this)->find(id));
}

const LedgerEntry* Ledger::find(std::uint64_t id) const {
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), id,
                             [](const LedgerEntry& e, std::uint64_t v) { return e.id < v; });
  if (it != sorted_.end() && it->id == id) return &*it;
  return nullptr;
}

void Ledger::insert(std::uint64_t id, std::uint64_t ref) { added_[id] = ref; }

bool Ledger::counts(std::uint64_t id) const {
  if (auto it = added_.find(id); it != added_.end()) return !(it->second & 1);
  const LedgerEntry* e = find(id);
  return e && !e->copy();
}

void Ledger::apply(const RawRecord& r, std::uint64_t number, const std::string& parent, Aggregates& agg) {
  const std::uint64_t id = r.id.lo;
  // The current entry for this id, wherever it is kept.
  std::uint64_t* ref = nullptr;
  if (auto it = added_.find(id); it != added_.end()) ref = &it->second;
  else if (LedgerEntry* e = find(id)) ref = &e->ref;

  if (kind_ == Tool::kCodex && !parent.empty()) {
    const std::uint64_t in_parent = codex_event_id(parent, r.fingerprint);
    const bool known = added_.contains(in_parent) || find(in_parent) != nullptr;
    if (known) {
      // Copied from the parent: remembered, not counted.
      if (!ref) insert(id, number << 1 | 1);
      return;
    }
  }
  if (!ref) {
    insert(id, number << 1);
    agg.add(r);
    return;
  }
  if (*ref & 1) {
    *ref = number << 1;
    agg.add(r);
    return;
  }
  if (kind_ == Tool::kCodex) return;  // the same event read again
  const RawRecord& have = fetch_(*ref >> 1);
  if (better(r, have)) {
    agg.remove(have);
    agg.add(r);
    *ref = number << 1;
  }
}

std::vector<LedgerEntry> Ledger::entries() const {
  std::vector<LedgerEntry> extra;
  extra.reserve(added_.size());
  for (const auto& [id, ref] : added_) extra.push_back({id, ref});
  std::sort(extra.begin(), extra.end(), [](const LedgerEntry& a, const LedgerEntry& b) { return a.id < b.id; });
  std::vector<LedgerEntry> out;
  out.reserve(sorted_.size() + extra.size());
  std::merge(sorted_.begin(), sorted_.end(), extra.begin(), extra.end(), std::back_inserter(out),
             [](const LedgerEntry& a, const LedgerEntry& b) { return a.id < b.id; });
  return out;
}

std::vector<std::uint64_t> Ledger::counted() const {
  std::vector<std::uint64_t> out;
  for (const auto& e : entries())
    if (!e.copy()) out.push_back(e.number());
  return out;
}

}  // namespace varnel
