// `varnel stats` as JSON: totals and their components by source, model and
// repository, costs from the price table, Codex's limits, Claude Code's
// plan windows as its status line last reported them, and its five-hour
// blocks. Works on the sums the cache hands over, never on logs.

#include "varnel/report/stats.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

namespace varnel {

namespace {

using brindlewick::Price;

struct Tally {
  Tokens tokens;
  std::uint64_t records = 0;
  double cost = 0;
  void add(const Tally& t) {
    tokens.add(t.tokens);
    records += t.records;
    cost += t.cost;
  }
};

// Cents are what people read; the noise of summing doubles is not. Rounded
// as the account service rounds its own estimates.
double money(double usd) { return std::round(usd * 1e6) / 1e6; }

// Appended to `out`, after whatever names the entry.
Json with_figures(Json out, const Tally& t) {
  out["tokens"] = t.tokens.total();
  out["records"] = t.records;
  out["input"] = t.tokens.input;
  out["output"] = t.tokens.output;
  out["cacheWrite"] = t.tokens.cache_write;
  out["cacheRead"] = t.tokens.cache_read;
  out["reasoning"] = t.tokens.reasoning;
  out["cost"] = money(t.cost);
  return out;
}

Json figures(const Tally& t) { return with_figures(Json::object(), t); }

Json named(const char* key, const std::string& name, const Tally& t) { return with_figures(Json{{key, name}}, t); }

std::string model_name(const std::string& model) { return model.empty() ? "unknown" : model; }

// Prices each model of a source once, by its string number, and notes the
// models that cost nothing only because the table does not list them.
class Pricer {
 public:
  explicit Pricer(const PriceTable& table) : table_(table) {}

  Tally tally(const SourceUsage& su, const Aggregate& a) {
    if (su.strings != strings_) {
      strings_ = su.strings;
      prices_.assign(strings_->size(), nullptr);
      looked_up_.assign(strings_->size(), false);
    }
    Tally t{a.tokens, a.records, 0};
    if (a.model >= prices_.size()) return t;
    if (!looked_up_[a.model]) {
      prices_[a.model] = table_.find(strings_->at(a.model));
      looked_up_[a.model] = true;
    }
    // Each sum holds requests of one tier (see CollectOptions::long_context).
    if (const Price* p = prices_[a.model])
      t.cost = brindlewick::cost_at_tier(*p,
                                         {a.tokens.input, a.tokens.output, a.tokens.cache_write, a.tokens.cache_read,
                                          a.tokens.cache_write_1h, a.tokens.web_searches},
                                         a.long_context != 0);
    else if (a.tokens.total() > 0) unpriced_.insert(model_name(strings_->at(a.model)));
    return t;
  }

  Json unpriced() const { return Json(std::vector<std::string>(unpriced_.begin(), unpriced_.end())); }

 private:
  const PriceTable& table_;
  const StringPool* strings_ = nullptr;
  std::vector<const Price*> prices_;
  std::vector<bool> looked_up_;
  std::set<std::string> unpriced_;
};

Json ranked(const std::unordered_map<std::string, Tally>& m, const char* key) {
  std::vector<std::pair<std::string, Tally>> v(m.begin(), m.end());
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
    if (a.second.tokens.total() != b.second.tokens.total()) return a.second.tokens.total() > b.second.tokens.total();
    return a.first < b.first;
  });
  Json out = Json::array();
  for (const auto& [name, t] : v) out.push_back(named(key, name, t));
  return out;
}

Json source_entry(const Source& source, const Tally& t) {
  return with_figures(Json{{"name", source.name}, {"tool", source.tool}}, t);
}

// As logged, but a whole number reads as one.
Json percent(double v) {
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return static_cast<std::int64_t>(v);
  return v;
}

// One plan window as `limits` shows it. A window whose reset has passed
// is spent no more: it reads 0 until a newer observation says otherwise.
Json window_entry(int minutes, double used, bool has_resets, std::int64_t resets_ms, std::int64_t observed_ms,
                  const Zone& zone, std::int64_t now_ms) {
  const bool passed = has_resets && now_ms >= resets_ms;
  const std::string kind = minutes == 300 ? "5h" : minutes == 10080 ? "week" : std::to_string(minutes) + "m";
  return Json{{"kind", kind},
              {"minutes", minutes},
              {"usedPercent", passed ? Json(0) : percent(used)},
              {"resetsAt", has_resets ? Json(resets_ms) : Json(nullptr)},
              {"resetsLocal", has_resets ? Json(zone.wall_minute(resets_ms)) : Json(nullptr)},
              {"observedAt", observed_ms},
              {"passed", passed}};
}

Json codex_limits(const std::vector<SourceUsage>& usage, const Zone& zone, std::int64_t now_ms) {
  RateLimits latest;
  for (const auto& su : usage)
    if (su.source->kind == Tool::kCodex && su.limits) keep_latest(latest, *su.limits);
  Json out = Json::array();
  if (!latest.seen) return out;
  for (const LimitWindow* w : {&latest.primary, &latest.secondary}) {
    if (!w->present) continue;
    out.push_back(
        window_entry(w->minutes, w->used_percent, w->has_resets, w->resets_ms, latest.observed_ms, zone, now_ms));
  }
  return out;
}

Json claude_windows(const std::optional<ClaudeWindows>& recorded, const Zone& zone, std::int64_t now_ms) {
  Json out = Json::array();
  if (!recorded) return out;
  const std::pair<int, const ClaudeWindow*> windows[] = {{300, &recorded->five_hour}, {10080, &recorded->seven_day}};
  for (const auto& [minutes, w] : windows)
    if (w->present)
      out.push_back(
          window_entry(minutes, w->used_percent, w->has_resets, w->resets_ms, recorded->observed_ms, zone, now_ms));
  return out;
}

// Claude Code's blocks: one starts at the first record after the last one
// ended, at the hour, and lasts five hours. They are laid out from the sums,
// whose quarter hours never straddle an hour; only the block in progress
// needs its records' own times.
Json claude_block(const std::vector<SourceUsage>& usage, std::int64_t now_ms) {
  struct Tail {
    const std::vector<Aggregate>* aggs;
    std::size_t end;  // aggs[0, end) not yet taken
  };
  std::vector<Tail> tails;
  for (const auto& su : usage)
    if (su.source->kind == Tool::kClaudeCode && !su.aggregates->empty())
      tails.push_back({su.aggregates, su.aggregates->size()});
  // Back from the latest quarter hour to a pause that surely ends a block:
  // what came before it cannot move the blocks after it.
  constexpr std::int64_t kPause = kBlockMs / kBucketMs + 1;
  std::vector<std::pair<std::int64_t, std::uint64_t>> buckets;  // latest first
  for (;;) {
    Tail* next = nullptr;
    for (auto& t : tails)
      if (t.end > 0 && (!next || (*t.aggs)[t.end - 1].bucket > (*next->aggs)[next->end - 1].bucket)) next = &t;
    if (!next) break;
    const Aggregate& a = (*next->aggs)[--next->end];
    // Records dated after now (a clock set ahead, logs from another zone's
    // machine) begin no block yet: the one in progress holds now.
    if (a.bucket * kBucketMs > now_ms) continue;
    if (!buckets.empty() && buckets.back().first - a.bucket >= kPause) break;
    buckets.emplace_back(a.bucket, a.tokens.total());
  }
  if (buckets.empty()) return nullptr;
  std::int64_t start = 0, end = 0;
  std::uint64_t tokens = 0;
  for (auto it = buckets.rbegin(); it != buckets.rend(); ++it) {
    const std::int64_t at = it->first * kBucketMs;
    if (it == buckets.rbegin() || at >= end) {
      start = hour_of(at);
      end = start + kBlockMs;
      tokens = 0;
    }
    tokens += it->second;
  }
  if (now_ms >= end) return nullptr;
  // The block's records by time, from every Claude Code source.
  std::vector<TimedTokens> recs;
  for (const auto& su : usage)
    if (su.source->kind == Tool::kClaudeCode && su.recent)
      for (const auto& t : *su.recent)
        if (t.ts_ms >= start && t.ts_ms < end && t.ts_ms <= now_ms) recs.push_back(t);
  std::sort(recs.begin(), recs.end(), [](const TimedTokens& a, const TimedTokens& b) { return a.ts_ms < b.ts_ms; });
  std::int64_t last_at = buckets.front().first * kBucketMs;
  double per_minute = 0;
  if (!recs.empty()) {
    last_at = recs.back().ts_ms;
    const std::int64_t from = std::max(last_at - 30 * 60 * 1000, recs.front().ts_ms);
    std::uint64_t recent_tokens = 0;
    for (const auto& t : recs)
      if (t.ts_ms >= from) recent_tokens += t.tokens;
    const double minutes = std::max(1.0, static_cast<double>(last_at - from) / 60000.0);
    per_minute = std::round(static_cast<double>(recent_tokens) / minutes);
  }
  const double left = static_cast<double>(end - now_ms) / 60000.0;
  const double projected = std::round(static_cast<double>(tokens) + per_minute * left);
  return Json{{"start", start},
              {"end", end},
              {"tokens", tokens},
              {"perMinute", static_cast<std::uint64_t>(per_minute)},
              {"projected", static_cast<std::uint64_t>(projected)},
              {"lastAt", last_at}};
}

}  // namespace

LongContextThresholds long_context_thresholds(const PriceTable& prices) {
  return [&prices](std::string_view model) -> std::uint64_t {
    const Price* p = prices.find(model);
    return p ? p->long_above : 0;
  };
}

Json local_stats(const std::vector<SourceUsage>& usage, const Zone& zone, std::int64_t now_ms,
                 RepositoryResolver& repos, const PriceTable& prices,
                 const std::optional<ClaudeWindows>& claude_recorded) {
  const DayNumber today = zone.day_of(now_ms >= 0 ? now_ms / 1000 : (now_ms - 999) / 1000);
  const DayNumber first = today - (kStatsDays - 1);
  const DayGrid grid(zone, first, today);
  Pricer pricer(prices);
  std::vector<Tally> days(kStatsDays);
  std::unordered_map<std::string, Tally> by_model, by_repo;
  Json by_source = Json::array();
  Tally total;
  for (const auto& su : usage) {
    Tally src;
    std::unordered_map<std::uint32_t, Tally> models, places;
    for (const auto& a : *su.aggregates) {
      const auto i = grid.index_of(a.bucket * kBucketMs);
      if (!i) continue;
      const Tally t = pricer.tally(su, a);
      days[*i].add(t);
      src.add(t);
      models[a.model].add(t);
      places[a.place].add(t);
    }
    for (const auto& [m, t] : models) by_model[model_name(su.strings->at(m))].add(t);
    for (const auto& [p, t] : places) by_repo[repos.resolve(su.strings->at(p))].add(t);
    total.add(src);
    by_source.push_back(source_entry(*su.source, src));
  }
  Json day_list = Json::array();
  for (int i = 0; i < kStatsDays; ++i)
    day_list.push_back(named("day", format_day(first + i), days[static_cast<std::size_t>(i)]));
  return Json{{"today", figures(days.back())},
              {"days", std::move(day_list)},
              {"bySource", std::move(by_source)},
              {"total", figures(total)},
              {"byModel", ranked(by_model, "model")},
              {"byRepository", ranked(by_repo, "repository")},
              {"timezone", zone.name()},
              {"unpricedModels", pricer.unpriced()},
              {"pricesAsOf", prices.as_of()},
              {"limits", Json{{"codex", codex_limits(usage, zone, now_ms)},
                              {"claudeWindows", claude_windows(claude_recorded, zone, now_ms)},
                              {"claude", claude_block(usage, now_ms)}}}};
}

Json daily_report(const std::vector<SourceUsage>& usage, const Zone& zone, std::optional<DayNumber> since,
                  std::optional<DayNumber> until, const PriceTable& prices) {
  // The span of days to lay out: the usage's own unless bounded.
  std::int64_t lo = std::numeric_limits<std::int64_t>::max(), hi = std::numeric_limits<std::int64_t>::min();
  for (const auto& su : usage)
    for (const auto& a : *su.aggregates) {
      lo = std::min(lo, a.bucket * kBucketMs);
      hi = std::max(hi, a.bucket * kBucketMs + kBucketMs - 1);
    }
  Json out{{"timezone", zone.name()}, {"days", Json::array()}};
  Pricer pricer(prices);
  std::unordered_map<std::string, Tally> by_model;
  Json by_source = Json::array();
  Tally total;
  auto finish = [&]() {
    out["total"] = figures(total);
    out["bySource"] = std::move(by_source);
    out["byModel"] = ranked(by_model, "model");
    out["unpricedModels"] = pricer.unpriced();
    out["pricesAsOf"] = prices.as_of();
    return out;
  };
  const bool bounded = since && until;
  if (lo > hi && !bounded) {
    for (const auto& su : usage) by_source.push_back(source_entry(*su.source, {}));
    return finish();
  }
  const DayNumber first = since ? *since : zone.day_of(lo / 1000);
  const DayNumber last = until ? *until : zone.day_of(hi / 1000);
  if (last < first) {
    for (const auto& su : usage) by_source.push_back(source_entry(*su.source, {}));
    return finish();
  }
  const DayGrid grid(zone, first, last);
  const std::size_t n = static_cast<std::size_t>(last - first + 1);
  std::vector<Tally> days(n);
  std::vector<std::map<std::string, std::uint64_t>> by_tool(n);
  for (const auto& su : usage) {
    Tally src;
    for (const auto& a : *su.aggregates) {
      const auto i = grid.index_of(a.bucket * kBucketMs);
      if (!i) continue;
      const Tally t = pricer.tally(su, a);
      days[*i].add(t);
      by_tool[*i][su.source->tool] += t.tokens.total();
      by_model[model_name(su.strings->at(a.model))].add(t);
      src.add(t);
    }
    total.add(src);
    by_source.push_back(source_entry(*su.source, src));
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (days[i].records == 0 && !bounded) continue;
    Json tools = Json::object();
    for (const auto& [tool, tokens] : by_tool[i]) tools[tool] = tokens;
    Json day = named("day", format_day(first + static_cast<DayNumber>(i)), days[i]);
    day["byTool"] = std::move(tools);
    out["days"].push_back(std::move(day));
  }
  return finish();
}

}  // namespace varnel
