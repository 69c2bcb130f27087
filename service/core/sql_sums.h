#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/sql.h"
#include "core/store.h"

namespace brindlewick::service::sql {

// What one batch changes in the sums, gathered first so that each sum row is
// written once per batch rather than once per record.
struct Deltas {
  std::map<std::int64_t, std::pair<std::int64_t, double>> hours;
  std::map<std::pair<std::int64_t, std::string>, std::int64_t> hour_models, hour_repos, day_models, day_repos;

  void add(const UsageRecord& r, int sign);
};

// Adds a batch's deltas to the sums: row by row, or in one statement per
// table where round trips cost (`set_based`). `checked`: refuses sums past
// 2^53 (a rebuild takes the stored records as they are).
void add_to_sums(Connection& c, std::int64_t user, std::int64_t collector, const Deltas& d, bool set_based,
                 bool checked);

enum class SumKey { kModel, kRepository };

// A user's tokens in a range of hours by model or by repository, and by
// collector; none that sum to zero.
std::vector<KeyedTotal> keyed_totals(Connection& c, std::int64_t user_id, const HourRange& range, SumKey key);

}  // namespace brindlewick::service::sql
