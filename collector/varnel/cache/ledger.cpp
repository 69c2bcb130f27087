#include "varnel/cache/ledger.h"

#include <algorithm>
#include <bit>

#include "varnel/base/hash.h"

namespace varnel {

std::int64_t bucket_of(std::int64_t ts_ms) {
  std::int64_t b = ts_ms / kBucketMs;
  if (ts_ms % kBucketMs < 0) --b;
  return b;
}

std::int64_t hour_of(std::int64_t ts_ms) {
  std::int64_t h = ts_ms / kHourMs;
  if (ts_ms % kHourMs < 0) --h;
  return h * kHourMs;
}

void RecentTokens::add(const RawRecord& r) {
  if (!any_ || r.ts_ms > latest_) {
    any_ = true;
    latest_ = r.ts_ms;
    map_.erase(map_.begin(), map_.lower_bound(from()));
  }
  if (r.ts_ms < from()) return;
  Sum& s = map_[r.ts_ms];
  s.tokens += r.total();
  s.records += 1;
}

void RecentTokens::remove(const RawRecord& r) {
  auto it = map_.find(r.ts_ms);
  if (it == map_.end()) return;
  it->second.tokens -= std::min(it->second.tokens, r.total());
  if (it->second.records <= 1) map_.erase(it);
  else it->second.records -= 1;
}

std::vector<TimedTokens> RecentTokens::list() const {
  std::vector<TimedTokens> out;
  out.reserve(map_.size());
  for (const auto& [ts, s] : map_) out.push_back({ts, s.tokens, s.records});
  return out;
}

void RecentTokens::load(bool any, std::int64_t latest, const std::vector<TimedTokens>& list) {
  any_ = any;
  latest_ = latest;
  map_.clear();
  for (const auto& t : list) map_[t.ts_ms] = Sum{t.tokens, t.records};
}

void Tiers::use(const StringPool* strings) {
  if (strings == strings_) return;
  strings_ = strings;
  known_.clear();
}

std::uint64_t Tiers::threshold(std::uint32_t model) {
  if (!thresholds_ || !strings_) return 0;
  if (model >= known_.size()) known_.resize(std::max<std::size_t>(model + 1, strings_->size()), kUnknown);
  std::uint64_t& t = known_[model];
  // A threshold nothing exceeds is as good as none, and cannot be taken for kUnknown.
  if (t == kUnknown) t = std::min(thresholds_(strings_->at(model)), kUnknown - 1);
  return t;
}

Aggregates::Key Aggregates::key_of(const RawRecord& r) const {
  return Key{bucket_of(r.ts_ms), r.model, r.place, tiers && tiers->is_long(r)};
}

void Aggregates::add(const RawRecord& r) {
  if (recent) recent->add(r);
  Sum& s = map_[key_of(r)];
  s.tokens.add(r.tokens());
  s.records += 1;
}

void Aggregates::remove(const RawRecord& r) {
  if (recent) recent->remove(r);
  auto it = map_.find(key_of(r));
  if (it == map_.end()) return;
  it->second.tokens.take(r.tokens());
  if (it->second.records <= 1) map_.erase(it);
  else it->second.records -= 1;
}

std::vector<Aggregate> Aggregates::sorted() const {
  std::vector<Aggregate> out;
  out.reserve(map_.size());
  for (const auto& [k, s] : map_)
    out.push_back({k.bucket, k.model, k.place, k.long_context ? 1u : 0u, 0, s.tokens, s.records});
  std::sort(out.begin(), out.end(), [](const Aggregate& a, const Aggregate& b) {
    if (a.bucket != b.bucket) return a.bucket < b.bucket;
    if (a.model != b.model) return a.model < b.model;
    if (a.place != b.place) return a.place < b.place;
    return a.long_context < b.long_context;
  });
  return out;
}

void Aggregates::load(const std::vector<Aggregate>& list) {
  map_.clear();
  map_.reserve(list.size());
  for (const auto& a : list) map_[Key{a.bucket, a.model, a.place, a.long_context != 0}] = Sum{a.tokens, a.records};
}

std::uint64_t codex_event_id(const std::string& session, std::uint64_t fingerprint) {
  return HashBuilder().add("codex").add(session).add(fingerprint).hash128().lo;
}

namespace {

const LedgerEntry* search(std::span<const LedgerEntry> v, std::uint64_t id) {
  auto it = std::lower_bound(v.begin(), v.end(), id, [](const LedgerEntry& e, std::uint64_t x) { return e.id < x; });
  return it != v.end() && it->id == id ? &*it : nullptr;
}

// `lower` with the entries of `upper` put in, an entry of `upper` winning over
// one of `lower` with the same id. Both sorted.
std::vector<LedgerEntry> overlay(std::span<const LedgerEntry> lower, std::span<const LedgerEntry> upper) {
  std::vector<LedgerEntry> out;
  out.reserve(lower.size() + upper.size());
  std::size_t i = 0, j = 0;
  while (i < lower.size() || j < upper.size()) {
    if (j == upper.size() || (i < lower.size() && lower[i].id < upper[j].id)) {
      out.push_back(lower[i++]);
    } else {
      if (i < lower.size() && lower[i].id == upper[j].id) ++i;
      out.push_back(upper[j++]);
    }
  }
  return out;
}

}  // namespace

const std::uint64_t* RefTable::find(std::uint64_t id) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slot_of(id);; i = (i + 1) & mask) {
    const LedgerEntry& s = slots_[i];
    if (s.ref == kFree) return nullptr;
    if (s.id == id) return &s.ref;
  }
}

void RefTable::set(std::uint64_t id, std::uint64_t ref) {
  if ((used_ + 1) * 4 > slots_.size() * 3) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slot_of(id);; i = (i + 1) & mask) {
    LedgerEntry& s = slots_[i];
    if (s.ref == kFree) {
      s = {id, ref};
      ++used_;
      return;
    }
    if (s.id == id) {
      s.ref = ref;
      return;
    }
  }
}

void RefTable::reserve(std::size_t n) {
  std::size_t slots = 64;
  while (slots / 4 * 3 < n + 1) slots *= 2;
  if (slots > slots_.size()) rehash(slots);
}

void RefTable::rehash(std::size_t n) {
  std::vector<LedgerEntry> old = std::move(slots_);
  slots_.assign(n, LedgerEntry{0, kFree});
  shift_ = 64 - std::countr_zero(n);
  used_ = 0;
  for (const auto& s : old)
    if (s.ref != kFree) set(s.id, s.ref);
}

std::vector<LedgerEntry> RefTable::take_sorted() {
  std::vector<LedgerEntry> out = std::move(slots_);
  std::size_t n = 0;
  for (const auto& s : out)
    if (s.ref != kFree) out[n++] = s;
  out.resize(n);
  std::sort(out.begin(), out.end(), [](const LedgerEntry& a, const LedgerEntry& b) { return a.id < b.id; });
  clear();
  return out;
}

void RefTable::clear() {
  slots_.clear();
  slots_.shrink_to_fit();
  used_ = 0;
  shift_ = 64;
}

void Ledger::load(std::span<const LedgerEntry> base, std::vector<LedgerEntry> delta) {
  base_ = base;
  delta_ = std::move(delta);
  added_.clear();
}

std::optional<std::uint64_t> Ledger::find(std::uint64_t id) const {
  if (const std::uint64_t* ref = added_.find(id)) return *ref;
  if (const LedgerEntry* e = search(delta_, id)) return e->ref;
  if (const LedgerEntry* e = search(base_, id)) return e->ref;
  return std::nullopt;
}

bool Ledger::counts(std::uint64_t id) const {
  const auto ref = find(id);
  return ref && !(*ref & 1);
}

void Ledger::apply(const RawRecord& r, std::uint64_t number, const std::string& parent, Aggregates& agg) {
  const std::uint64_t id = r.id.lo;
  const std::optional<std::uint64_t> ref = find(id);
  if (kind_ == Tool::kCodex && !parent.empty() && find(codex_event_id(parent, r.fingerprint))) {
    // Copied from the parent: remembered, so the fork's own forks know it, not counted.
    if (!ref) added_.set(id, number << 1 | 1);
    return;
  }
  if (!ref || (*ref & 1)) {
    added_.set(id, number << 1);
    agg.add(r);
    return;
  }
  if (kind_ == Tool::kCodex) return;  // the same event read again
  const std::uint64_t counted = *ref >> 1;
  if (same_ && same_(r, counted)) return;
  const RawRecord& have = fetch_(counted);
  if (better(r, have)) {
    agg.remove(have);
    agg.add(r);
    added_.set(id, number << 1);
  }
}

std::vector<LedgerEntry> Ledger::delta() const {
  std::vector<LedgerEntry> changes;
  changes.reserve(added_.size());
  added_.each([&](std::uint64_t id, std::uint64_t ref) { changes.push_back({id, ref}); });
  std::sort(changes.begin(), changes.end(), [](const LedgerEntry& a, const LedgerEntry& b) { return a.id < b.id; });
  // A recount has no layers below: no copy of every entry for nothing.
  return delta_.empty() ? changes : overlay(delta_, changes);
}

std::vector<LedgerEntry> Ledger::take_all() {
  if (!base_.empty() || !delta_.empty()) return all();
  return added_.take_sorted();
}

std::vector<LedgerEntry> Ledger::all() const {
  std::vector<LedgerEntry> upper = delta();
  return base_.empty() ? upper : overlay(base_, upper);
}

}  // namespace varnel
