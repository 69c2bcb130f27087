#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "prices/prices.h"
#include "varnel/base/record.h"
#include "varnel/logs/config.h"

namespace varnel {

// Usage summed per quarter hour (UTC), model and place: what the statistics
// are drawn from. Every zone's day starts on a quarter hour, so a day in any
// zone is a whole number of buckets.
constexpr std::int64_t kBucketMs = 15 * 60 * 1000;
std::int64_t bucket_of(std::int64_t ts_ms);

// Whether a record is billed at its model's long-context rates, by the
// price table's own rule; `threshold` is the model's Price::long_above.
inline bool is_long_context(const RawRecord& r, std::uint64_t threshold) {
  return brindlewick::is_long_context(
      threshold, brindlewick::TokenCounts{.input = r.input, .cache_write = r.cache_write, .cache_read = r.cache_read});
}

// Each model's threshold by its name; none: no model has a tier.
using LongContextThresholds = std::function<std::uint64_t(std::string_view model)>;

// The thresholds looked up once for each string number of a pool.
class Tiers {
 public:
  Tiers() = default;
  explicit Tiers(LongContextThresholds thresholds) : thresholds_(std::move(thresholds)) {}
  // The pool the records' model numbers index from now on.
  void use(const StringPool* strings);
  std::uint64_t threshold(std::uint32_t model);
  bool is_long(const RawRecord& r) { return is_long_context(r, threshold(r.model)); }

 private:
  LongContextThresholds thresholds_;
  const StringPool* strings_ = nullptr;
  std::vector<std::uint64_t> known_;  // kUnknown until looked up
  static constexpr std::uint64_t kUnknown = ~0ull;
};

// A model's threshold as the sums in the cache were split by.
struct ModelThreshold {
  std::uint32_t model = 0;  // string number
  std::uint64_t above = 0;
  bool operator==(const ModelThreshold&) const = default;
};

struct Aggregate {
  std::int64_t bucket = 0;
  std::uint32_t model = 0;
  std::uint32_t place = 0;
  // 1: requests above the model's long-context threshold, summed apart from
  // the others so that each sum is priced at one tier.
  std::uint32_t long_context = 0;
  std::uint32_t unused = 0;  // 0; the array is stored as it is in memory
  Tokens tokens;
  std::uint64_t records = 0;
};
static_assert(sizeof(Aggregate) == 88);  // stored as an array, without padding

// Five hours: a usage block's length, and the pause that always ends one.
constexpr std::int64_t kBlockMs = 5 * 3600 * 1000;
constexpr std::int64_t kHourMs = 3600 * 1000;
std::int64_t hour_of(std::int64_t ts_ms);  // the hour's first instant

// The counted records from the hour five hours before the latest one on, by
// instant: a block that may still be running lies within them, wherever the
// blocks before it fell. The latest is the latest ever added, so that what is
// dropped is never needed again; a record it no longer holds is not removed.
class RecentTokens {
 public:
  void add(const RawRecord& r);
  void remove(const RawRecord& r);
  bool any() const { return any_; }
  std::int64_t latest() const { return latest_; }
  // The first instant held.
  std::int64_t from() const { return hour_of(latest_ - kBlockMs); }
  std::vector<TimedTokens> list() const;
  void load(bool any, std::int64_t latest, const std::vector<TimedTokens>& list);

 private:
  struct Sum {
    std::uint64_t tokens = 0, records = 0;
  };
  bool any_ = false;
  std::int64_t latest_ = 0;
  std::map<std::int64_t, Sum> map_;
};

class Aggregates {
 public:
  void add(const RawRecord& r);
  void remove(const RawRecord& r);
  // Also fed with every record added and removed, when set.
  RecentTokens* recent = nullptr;
  // What splits a sum by tier; without it every request is of the base tier.
  // A record is removed from the sum it was added to as long as the
  // thresholds stay the same.
  Tiers* tiers = nullptr;
  std::vector<Aggregate> sorted() const;
  void load(const std::vector<Aggregate>& list);

 private:
  struct Key {
    std::int64_t bucket;
    std::uint32_t model, place;
    bool long_context;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return static_cast<std::size_t>(k.bucket * 0x9e3779b97f4a7c15ULL) ^ (std::size_t{k.model} << 32) ^ k.place ^
             (k.long_context ? 0x5bd1e995u : 0u);
    }
  };
  Key key_of(const RawRecord& r) const;
  struct Sum {
    Tokens tokens;
    std::uint64_t records = 0;
  };
  std::unordered_map<Key, Sum, KeyHash> map_;
};

// Which record counts for each identity. An entry points at a record by its
// number; a copy entry marks a Codex event a fork copied from its parent:
// known, so that the fork's own forks recognise it, but not counted.
struct LedgerEntry {
  std::uint64_t id = 0;   // the low half of the record id
  std::uint64_t ref = 0;  // record number << 1 | copy
  bool copy() const { return ref & 1; }
  std::uint64_t number() const { return ref >> 1; }
};

// The Codex id of a session's event: the same whichever file it is read from.
std::uint64_t codex_event_id(const std::string& session, std::uint64_t fingerprint);

// Ids to refs in one flat array: a recount enters every record, and a node
// per entry would cost several times the entries themselves.
class RefTable {
 public:
  const std::uint64_t* find(std::uint64_t id) const;
  void set(std::uint64_t id, std::uint64_t ref);
  // Room for `n` entries at once, without the old table and the new one held
  // side by side each time it fills.
  void reserve(std::size_t n);
  void clear();
  std::size_t size() const { return used_; }
  template <class F>
  void each(F&& f) const {
    for (const auto& s : slots_)
      if (s.ref != kFree) f(s.id, s.ref);
  }
  // The entries sorted by id, in the table's own memory; the table is left empty.
  std::vector<LedgerEntry> take_sorted();

 private:
  static constexpr std::uint64_t kFree = ~0ull;  // no ref is: a record number is below 2^63
  std::size_t slot_of(std::uint64_t id) const {
    return static_cast<std::size_t>((id * 0x9e3779b97f4a7c15ULL) >> shift_);
  }
  void grow() { rehash(slots_.empty() ? 64 : slots_.size() * 2); }
  void rehash(std::size_t slots);  // a power of two
  std::vector<LedgerEntry> slots_;
  std::size_t used_ = 0;
  int shift_ = 64;
};

// The entries live in three layers, each shadowing the one below: a large
// sorted base kept in a file of its own and rewritten rarely, a small sorted
// delta kept in the index, and what this run added or changed.
class Ledger {
 public:
  using Fetch = std::function<const RawRecord&(std::uint64_t number)>;
  // Whether record `number` is known, without fetching it, to weigh just as
  // `r` does: then `r` cannot replace it, and it need not be fetched.
  using Same = std::function<bool(const RawRecord& r, std::uint64_t number)>;

  Ledger(Tool kind, Fetch fetch, Same same = {}) : kind_(kind), fetch_(std::move(fetch)), same_(std::move(same)) {}

  void load(std::span<const LedgerEntry> base, std::vector<LedgerEntry> delta);
  // Room for this many records' ids in this run's entries.
  void reserve(std::size_t records) { added_.reserve(records); }

  // Counts record `number`, read from a file of session `parent`'s fork
  // when `parent` is not empty. Keeps `aggregates` up to date.
  void apply(const RawRecord& r, std::uint64_t number, const std::string& parent, Aggregates& aggregates);

  // True when a counted entry has this id.
  bool counts(std::uint64_t id) const;

  // This run's entries alone: new ids, and ids whose counted record changed.
  template <class F>
  void each_change(F&& f) const {
    added_.each(f);
  }
  std::size_t changes() const { return added_.size(); }

  // The delta with this run's changes folded in, and everything folded in.
  std::vector<LedgerEntry> delta() const;
  std::vector<LedgerEntry> all() const;
  // all(), without a second copy of every entry when there are no layers
  // below (a recount); the ledger is spent.
  std::vector<LedgerEntry> take_all();
  std::size_t base_size() const { return base_.size(); }

 private:
  std::optional<std::uint64_t> find(std::uint64_t id) const;

  Tool kind_;
  Fetch fetch_;
  Same same_;
  std::span<const LedgerEntry> base_;
  std::vector<LedgerEntry> delta_;
  RefTable added_;  // id -> ref
};

}  // namespace varnel
