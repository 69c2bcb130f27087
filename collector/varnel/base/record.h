#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "varnel/base/hash.h"

namespace varnel {

// Token counts by kind. Reasoning is already part of output, and the
// hour-long writes part of cache_write, so the total leaves both out; web
// searches are requests, not tokens.
struct Tokens {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_write = 0;  // every token written to cache
  std::uint64_t cache_read = 0;
  std::uint64_t reasoning = 0;
  std::uint64_t cache_write_1h = 0;  // the part of cache_write written for an hour
  std::uint64_t web_searches = 0;

  std::uint64_t total() const { return input + output + cache_write + cache_read; }
  void add(const Tokens& t) {
    input += t.input;
    output += t.output;
    cache_write += t.cache_write;
    cache_read += t.cache_read;
    reasoning += t.reasoning;
    cache_write_1h += t.cache_write_1h;
    web_searches += t.web_searches;
  }
  // Never below zero, whatever a damaged cache holds.
  void take(const Tokens& t) {
    auto less = [](std::uint64_t& a, std::uint64_t b) { a -= std::min(a, b); };
    less(input, t.input);
    less(output, t.output);
    less(cache_write, t.cache_write);
    less(cache_read, t.cache_read);
    less(reasoning, t.reasoning);
    less(cache_write_1h, t.cache_write_1h);
    less(web_searches, t.web_searches);
  }
};

// One usage record as a log file gives it: a plain, fixed-size structure so
// that the cache can store and load arrays of them in one copy.
struct RawRecord {
  Hash128 id;                    // dedupe key and upload id
  std::int64_t ts_ms = 0;        // instant of the usage, UTC
  std::uint64_t input = 0;       // uncached input
  std::uint64_t output = 0;      // output (reasoning included)
  std::uint64_t cache_write = 0; // every token written to cache
  std::uint64_t cache_read = 0;
  std::uint64_t reasoning = 0;   // informational; already inside output
  std::uint64_t cache_write_1h = 0;  // the part of cache_write written for an hour
  std::uint64_t web_searches = 0;
  std::uint64_t fingerprint = 0; // Codex: cumulative and last figures; Droid: the session; 0 for Claude
  std::uint32_t model = 0;       // string index
  std::uint32_t place = 0;       // string index: a working folder (absolute) or a git remote

  std::uint64_t total() const { return input + output + cache_write + cache_read; }
  Tokens tokens() const { return {input, output, cache_write, cache_read, reasoning, cache_write_1h, web_searches}; }
};
static_assert(sizeof(RawRecord) == 96);

// Whether `a`, a row of the same response as `b`, holds its final figures
// rather than `b`: the larger total; with the same tokens, the one that
// counts more web searches or hour-long writes, as a row written later in a
// response does; on a tie the earliest row keeps its day. The one rule for
// rows met in one file and for rows met across files and runs.
inline bool better(const RawRecord& a, const RawRecord& b) {
  if (a.total() != b.total()) return a.total() > b.total();
  if (a.web_searches != b.web_searches) return a.web_searches > b.web_searches;
  if (a.cache_write_1h != b.cache_write_1h) return a.cache_write_1h > b.cache_write_1h;
  return a.ts_ms < b.ts_ms;
}

// What `better` weighs of a record, in one word, for where records are
// held by the thousand: two whose keys differ may weigh the same, two whose
// keys are equal weigh the same (but once in 2^64).
inline std::uint64_t weight_key(const RawRecord& r) {
  const std::uint64_t parts[4] = {r.total(), r.web_searches, r.cache_write_1h, static_cast<std::uint64_t>(r.ts_ms)};
  return hash64(std::string_view(reinterpret_cast<const char*>(parts), sizeof parts));
}

// One window of a Codex plan's rate limit, as a token_count event gave it.
struct LimitWindow {
  bool present = false;
  double used_percent = 0;
  std::int64_t minutes = 0;    // window_minutes
  bool has_resets = false;
  std::int64_t resets_ms = 0;  // resets_at, or the event's time plus resets_in_seconds
};

// The rate limits of the latest token_count event (by its own time) that
// carried any.
struct RateLimits {
  bool seen = false;
  std::int64_t observed_ms = 0;
  LimitWindow primary, secondary;
};

// The later of two observations; on a tie the one met last.
inline void keep_latest(RateLimits& have, const RateLimits& r) {
  if (r.seen && (!have.seen || r.observed_ms >= have.observed_ms)) have = r;
}

// The counted records of one instant, summed: what the usage block in
// progress is drawn from.
struct TimedTokens {
  std::int64_t ts_ms = 0;
  std::uint64_t tokens = 0;
  std::uint64_t records = 0;
};
static_assert(sizeof(TimedTokens) == 24);  // stored as an array, without padding

// A hash of strings that a string_view can be looked up by, unconverted.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Interned strings; index 0 is always the empty string.
class StringPool {
 public:
  StringPool() { intern(""); }
  std::uint32_t intern(std::string_view s) {
    auto it = index_.find(s);
    if (it != index_.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(strings_.size());
    strings_.emplace_back(s);
    index_.emplace(strings_.back(), id);
    return id;
  }
  const std::string& at(std::uint32_t i) const { return i < strings_.size() ? strings_[i] : strings_[0]; }
  std::size_t size() const { return strings_.size(); }
  const std::vector<std::string>& all() const { return strings_; }

 private:
  std::vector<std::string> strings_;
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> index_;
};

}  // namespace varnel
