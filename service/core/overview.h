#pragma once

#include <optional>
#include <string>

#include "base/json.h"

#include "core/store.h"
#include "core/zone.h"
#include "prices/prices.h"

namespace brindlewick::service {

inline constexpr int kOverviewDays = 30;

struct OverviewQuery {
  std::string timezone;               // IANA name the days follow
  std::optional<std::string> log_id;  // one collector's figures only
  std::optional<DayNumber> day;       // the rows (and totals) of that day only
  int days = kOverviewDays;           // the series' length, ending today
  bool since_first = false;           // instead: from the first day with usage (at least today)
};

// The dashboard's record: `series` (`days` entries ending today in the zone, each
// {day "YYYY-MM-DD", tokens, cost}), `totals`, and `logs`, `repos`, `models`
// largest first, then `unpricedModels`: the ids of `models` the table has no
// price for, sorted. Errors: an unknown zone, or the store's.
Result<Json> overview(Store& store, const PriceTable& prices, std::int64_t user_id, const OverviewQuery& query,
                      std::int64_t now_ms);

}  // namespace brindlewick::service
