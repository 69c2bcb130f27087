#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/json.h"

#include "prices/prices.h"
#include "varnel/base/clock.h"
#include "varnel/base/record.h"
#include "varnel/base/repository.h"
#include "varnel/cache/ledger.h"
#include "varnel/logs/config.h"
#include "varnel/report/claude_windows.h"

namespace varnel {

using brindlewick::Json;
using brindlewick::PriceTable;

// One configured source and its usage.
struct SourceUsage {
  const Source* source = nullptr;
  const StringPool* strings = nullptr;
  const std::vector<Aggregate>* aggregates = nullptr;
  const RateLimits* limits = nullptr;               // Codex
  const std::vector<TimedTokens>* recent = nullptr;  // Claude Code
};

constexpr int kStatsDays = 30;

// Each model's long-context threshold in `prices`, which must outlive it:
// what the sums are split by (CollectOptions::long_context) for the
// statistics to price each at its tier.
LongContextThresholds long_context_thresholds(const PriceTable& prices);

// Every figure below is an object with `tokens` and `records`, then the
// components `input`, `output`, `cacheWrite`, `cacheRead`, `reasoning` (part
// of output, not added to `tokens`) and `cost`, an estimate in USD at the
// list prices of `prices`; a model it does not list costs 0 and is named in
// `unpricedModels`. `pricesAsOf` dates the prices.

// The `LocalStats` object: `today`, `days` (the 30 calendar days ending
// today in `zone`, oldest first, empty days included), `bySource` (one entry
// per source, over those days), `total` (the sum of `bySource`); then the
// extras `byModel`, `byRepository`, `timezone`, `unpricedModels`, `pricesAsOf`,
// and `limits`: `codex`, the Codex plan's rate-limit windows as last logged;
// `claudeWindows`, Claude Code's plan windows in the same shape, from
// `claude_recorded` (what `varnel statusline` last recorded); and `claude`,
// the Claude Code 5-hour block in progress at `now_ms`.
Json local_stats(const std::vector<SourceUsage>& usage, const Zone& zone, std::int64_t now_ms,
                 RepositoryResolver& repos, const PriceTable& prices,
                 const std::optional<ClaudeWindows>& claude_recorded = std::nullopt);

// Every day with usage (or each day of [since, until] when given), oldest
// first, with its tokens split by tool: what `varnel daily` prints. Then
// `total`, and over the same days `bySource`, `byModel`, `unpricedModels`
// and `pricesAsOf`.
Json daily_report(const std::vector<SourceUsage>& usage, const Zone& zone, std::optional<DayNumber> since,
                  std::optional<DayNumber> until, const PriceTable& prices);

}  // namespace varnel
