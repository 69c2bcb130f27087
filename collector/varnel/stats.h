#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "varnel/clock.h"
#include "varnel/config.h"
#include "varnel/ledger.h"
#include "varnel/record.h"
#include "varnel/repository.h"

namespace varnel {

using Json = nlohmann::ordered_json;

// One configured source and its usage.
struct SourceUsage {
  const Source* source = nullptr;
  const StringPool* strings = nullptr;
  const std::vector<Aggregate>* aggregates = nullptr;
};

constexpr int kStatsDays = 30;

// The `LocalStats` object: `today`, `days` (the 30 calendar days ending
// today in `zone`, oldest first, empty days included), `bySource` (one entry
// per source, over those days), `total` (the sum of `bySource`); then the
// extras `byModel`, `byRepository`, `timezone`.
Json local_stats(const std::vector<SourceUsage>& usage, const Zone& zone, std::int64_t now_ms,
                 RepositoryResolver& repos);

// Every day with usage (or each day of [since, until] when given), oldest
// first, with its tokens split by tool: what `varnel daily` prints.
Json daily_report(const std::vector<SourceUsage>& usage, const Zone& zone, std::optional<DayNumber> since,
                  std::optional<DayNumber> until);

}  // namespace varnel
