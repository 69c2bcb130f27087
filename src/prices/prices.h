#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"

namespace brindlewick {

// USD per million tokens.
struct Price {
  std::string id;
  std::string pretty;
  double input = 0, output = 0, cache_write = 0, cache_read = 0;

  bool operator==(const Price&) const = default;
};

struct TokenCounts {
  std::uint64_t input = 0, output = 0, cache_write = 0, cache_read = 0;
};

// USD for `tokens` at `price`.
double cost_of(const Price& price, const TokenCounts& tokens);

// Immutable once parsed, so copies may share one lookup cache and any thread may
// read a table at the same time as others.
class PriceTable {
 public:
  // Errors name the entry and member at fault: malformed JSON, a missing member,
  // a negative or non-number price, or an id listed twice (ignoring case).
  static Result<PriceTable> parse(std::string_view json_text);

  // The table committed with the source, compiled in and parsed on first use.
  static const PriceTable& builtin();

  // Accepts the ids logs record: any case, dated ("-20250929", "@20250929",
  // "-2025-09-15"), routed ("us.anthropic.…-v1:0", "openai/…"). Only exact ids
  // match once those are stripped, never a shorter id by prefix. nullptr if unknown.
  const Price* find(std::string_view model) const;

  // USD; an unknown model costs nothing.
  double cost(std::string_view model, const TokenCounts& tokens) const;

  // The id rows are grouped under and its display name; an unknown model
  // stands for itself in both.
  std::pair<std::string, std::string> name_of(std::string_view model) const;

  // Changes with any entry (reordering aside), not with the date; stored
  // beside derived costs so they can be recomputed when prices move.
  const std::string& fingerprint() const { return fingerprint_; }

  const std::vector<Price>& entries() const { return entries_; }
  const std::string& as_of() const { return as_of_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Index = std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>>;
  struct LookupCache;

  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);

  std::size_t position_of(std::string_view key) const;
  std::size_t resolve(std::string_view model) const;

  std::vector<Price> entries_;
  Index index_;  // lower-case id → position in entries_
  std::string as_of_;
  std::string fingerprint_;
  std::shared_ptr<LookupCache> cache_;
};

}  // namespace brindlewick
