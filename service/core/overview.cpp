#include "core/overview.h"
#include "base/json.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

namespace brindlewick::service {
namespace {

constexpr std::int64_t kHourMs = 3'600'000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Cents are what people read; sub-cent noise from summing doubles is not.
double money(double usd) { return std::round(usd * 1e6) / 1e6; }

struct Row {
  std::string key;
  std::uint64_t tokens = 0;
};

// Largest first; equal figures by name, so the order never flickers.
template <class T>
void largest_first(std::vector<T>& rows) {
  std::sort(rows.begin(), rows.end(),
            [](const T& a, const T& b) { return a.tokens != b.tokens ? a.tokens > b.tokens : a.key < b.key; });
}

}  // namespace

Result<Json> overview(Store& store, const PriceTable& prices, std::int64_t user_id, const OverviewQuery& q,
                      std::int64_t now_ms) {
  auto zone = ZoneDays::named(q.timezone);
  if (!zone) return error_of(zone);
  auto collectors = store.collectors(user_id);
  if (!collectors) return error_of(collectors);

  std::optional<std::int64_t> only;
  std::unordered_map<std::int64_t, const CollectorRow*> by_key;
  for (const auto& c : *collectors) {
    by_key[c.key] = &c;
    if (q.log_id && c.info.id == *q.log_id) only = c.key;
  }
  // An id that is not one of this account's collectors has no figures.
  const bool nothing = q.log_id && !only;

  const DayNumber today = zone->day_of(now_ms);
  int days = std::max(1, q.days);
  if (q.since_first) {
    auto first_hour = store.first_usage_hour(user_id);
    if (!first_hour) return error_of(first_hour);
    days = *first_hour ? static_cast<int>(std::max<DayNumber>(0, today - zone->day_of(**first_hour * kHourMs)) + 1) : 1;
  }
  const DayNumber first = today - (days - 1);
  std::vector<std::int64_t> bounds;  // ms; day i is [bounds[i], bounds[i + 1])
  for (DayNumber d = first; d <= today + 1; ++d) bounds.push_back(zone->start_of(d));

  // The day index of an instant within the 30 days.
  auto day_index = [&](std::int64_t ms) -> std::optional<std::size_t> {
    if (ms < bounds.front() || ms >= bounds.back()) return std::nullopt;
    return static_cast<std::size_t>(std::upper_bound(bounds.begin(), bounds.end(), ms) - bounds.begin() - 1);
  };
  // Hours a boundary falls inside (hour -> boundary), with their sums.
  std::map<std::int64_t, std::int64_t> split;
  for (std::int64_t b : bounds)
    if (b % kHourMs != 0) split[floor_div(b, kHourMs)] = b;
  std::map<std::int64_t, std::pair<std::uint64_t, double>> split_sums;

  std::vector<std::uint64_t> day_tokens(static_cast<std::size_t>(days), 0);
  std::vector<double> day_cost(static_cast<std::size_t>(days), 0);
  const HourRange hours{floor_div(bounds.front(), kHourMs), floor_div(bounds.back() - 1, kHourMs) + 1, only};
  if (!nothing) {
    auto totals = store.hour_totals(user_id, hours);
    if (!totals) return error_of(totals);
    for (const HourTotal& h : *totals) {
      if (split.contains(h.hour)) {
        split_sums[h.hour].first += h.tokens;
        split_sums[h.hour].second += h.cost;
        continue;
      }
      if (auto i = day_index(h.hour * kHourMs)) {
        day_tokens[*i] += h.tokens;
        day_cost[*i] += h.cost;
      }
    }
  }

  // The rows' range: the series' days, or the one day asked for.
  std::int64_t from = bounds.front(), to = bounds.back();
  if (q.day) {
    from = zone->start_of(*q.day);
    to = zone->start_of(*q.day + 1);
  }
  std::map<std::pair<std::string, std::int64_t>, std::uint64_t> models, repos;
  std::map<std::int64_t, std::uint64_t> per_collector;
  double scope_cost = 0;
  const bool rows_by_series = !q.day;
  if (!nothing) {
    const HourRange whole{floor_div(from + kHourMs - 1, kHourMs), floor_div(to, kHourMs), only};
    auto m = store.model_totals(user_id, whole);
    if (!m) return error_of(m);
    for (const auto& k : *m) {
      models[{k.key, k.collector}] += k.tokens;
      per_collector[k.collector] += k.tokens;
    }
    auto r = store.repo_totals(user_id, whole);
    if (!r) return error_of(r);
    for (const auto& k : *r) repos[{k.key, k.collector}] += k.tokens;

    // Hours cut by a boundary: at the rows' edges, the records inside them;
    // inside the series, the sum of the part before the boundary, the part
    // after it being the hour's sum less that.
    std::set<std::int64_t> edges;
    if (from % kHourMs != 0) edges.insert(floor_div(from, kHourMs));
    if (to % kHourMs != 0) edges.insert(floor_div(to, kHourMs));
    for (std::int64_t hour : edges) {
      auto slices =
          store.records_between(user_id, std::max(hour * kHourMs, from), std::min((hour + 1) * kHourMs, to), only);
      if (!slices) return error_of(slices);
      for (const RecordSlice& s : *slices) {
        models[{s.model, s.collector}] += s.tokens;
        per_collector[s.collector] += s.tokens;
        if (!s.repository.empty()) repos[{s.repository, s.collector}] += s.tokens;
        if (!rows_by_series) scope_cost += s.cost;
      }
    }
    for (const auto& [hour, boundary] : split) {
      auto before = store.usage_between(user_id, hour * kHourMs, boundary, only);
      if (!before) return error_of(before);
      const auto [tokens, cost] = split_sums[hour];
      // Never below zero, should a batch land between the two reads.
      const std::pair<std::uint64_t, double> after{tokens - std::min(tokens, before->first),
                                                   std::max(0.0, cost - before->second)};
      for (const auto& [at, part] : {std::pair{boundary - 1, *before}, std::pair{boundary, after}}) {
        if (auto i = day_index(at)) {
          day_tokens[*i] += part.first;
          day_cost[*i] += part.second;
        }
      }
    }
  }

  Json series = Json::array();
  std::uint64_t range_tokens = 0;
  double range_cost = 0;
  for (int i = 0; i < days; ++i) {
    series.push_back(Json{{"day", format_day(first + i)}, {"tokens", day_tokens[i]}, {"cost", money(day_cost[i])}});
    range_tokens += day_tokens[i];
    range_cost += day_cost[i];
  }
  Json totals;
  if (q.day) {
    // The rows' own sums, with the cost from the series when the day is one of its days.
    std::uint64_t tokens = 0;
    for (const auto& [_, t] : per_collector) tokens += t;
    double cost = 0;
    if (*q.day >= first && *q.day <= today) {
      cost = day_cost[static_cast<std::size_t>(*q.day - first)];
    } else if (!nothing) {
      auto h =
          store.hour_totals(user_id, HourRange{floor_div(from + kHourMs - 1, kHourMs), floor_div(to, kHourMs), only});
      if (!h) return error_of(h);
      for (const auto& t : *h) cost += t.cost;
      cost += scope_cost;
    }
    totals = Json{{"tokens", tokens}, {"cost", money(cost)}};
  } else {
    totals = Json{{"tokens", range_tokens}, {"cost", money(range_cost)}};
  }

  std::vector<std::pair<const CollectorRow*, std::uint64_t>> logs;
  for (const auto& [key, tokens] : per_collector)
    if (tokens > 0 && by_key.contains(key)) logs.emplace_back(by_key[key], tokens);
  std::sort(logs.begin(), logs.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first->info.machine < b.first->info.machine;
  });
  Json log_rows = Json::array();
  for (const auto& [c, tokens] : logs)
    log_rows.push_back(Json{{"id", c->info.id}, {"name", c->info.machine}, {"tool", c->info.tool}, {"tokens", tokens}});

  std::map<std::string, std::uint64_t> repo_sums;
  for (const auto& [k, tokens] : repos) repo_sums[k.first] += tokens;
  std::vector<Row> repo_rows;
  for (const auto& [name, tokens] : repo_sums)
    if (tokens > 0) repo_rows.push_back(Row{name, tokens});
  largest_first(repo_rows);
  Json repo_json = Json::array();
  for (const auto& r : repo_rows) repo_json.push_back(Json{{"repository", r.key}, {"tokens", r.tokens}});

  // A model's tool is the one whose collectors used it most.
  struct ModelRow {
    std::string key;
    std::uint64_t tokens = 0;
    std::map<std::string, std::uint64_t> tools;
  };
  std::map<std::string, ModelRow> model_sums;
  for (const auto& [k, tokens] : models) {
    auto& row = model_sums[k.first];
    row.key = k.first;
    row.tokens += tokens;
    if (by_key.contains(k.second)) row.tools[by_key[k.second]->info.tool] += tokens;
  }
  std::vector<ModelRow> model_rows;
  for (auto& [_, row] : model_sums)
    if (row.tokens > 0) model_rows.push_back(std::move(row));
  largest_first(model_rows);
  Json model_json = Json::array();
  // The models of the rows that no price is known for: their cost shows as nothing.
  std::set<std::string> unpriced;
  for (const auto& m : model_rows) {
    if (!prices.find(m.key)) unpriced.insert(m.key);
    Json row{{"model", m.key}, {"pretty", prices.name_of(m.key).second}};
    if (!m.tools.empty())
      row["tool"] = std::max_element(m.tools.begin(), m.tools.end(), [](const auto& a, const auto& b) {
                      return a.second < b.second;
                    })->first;
    row["tokens"] = m.tokens;
    model_json.push_back(std::move(row));
  }

  return Json{{"series", std::move(series)},
              {"totals", std::move(totals)},
              {"logs", std::move(log_rows)},
              {"repos", std::move(repo_json)},
              {"models", std::move(model_json)},
              {"unpricedModels", Json(std::vector<std::string>(unpriced.begin(), unpriced.end()))}};
}

}  // namespace brindlewick::service
