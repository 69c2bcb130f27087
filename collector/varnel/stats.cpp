#include "varnel/stats.h"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

namespace varnel {

namespace {

struct Tally {
  std::uint64_t tokens = 0;
  std::uint64_t records = 0;
  void add(const Aggregate& a) {
    tokens += a.tokens;
    records += a.records;
  }
  void add(const Tally& t) {
    tokens += t.tokens;
    records += t.records;
  }
};

Json ranked(const std::unordered_map<std::string, Tally>& m, const char* key) {
  std::vector<std::pair<std::string, Tally>> v(m.begin(), m.end());
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
    if (a.second.tokens != b.second.tokens) return a.second.tokens > b.second.tokens;
    return a.first < b.first;
  });
  Json out = Json::array();
  for (const auto& [name, t] : v) out.push_back(Json{{key, name}, {"tokens", t.tokens}, {"records", t.records}});
  return out;
}

}  // namespace

Json local_stats(const std::vector<SourceUsage>& usage, const Zone& zone, std::int64_t now_ms,
                 RepositoryResolver& repos) {
  const DayNumber today = zone.day_of(now_ms >= 0 ? now_ms / 1000 : (now_ms - 999) / 1000);
  const DayNumber first = today - (kStatsDays - 1);
  const DayGrid grid(zone, first, today);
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
      days[*i].add(a);
      src.add(a);
      models[a.model].add(a);
      places[a.place].add(a);
    }
    for (const auto& [m, t] : models) {
      const std::string& name = su.strings->at(m);
      by_model[name.empty() ? "unknown" : name].add(t);
    }
    for (const auto& [p, t] : places) by_repo[repos.resolve(su.strings->at(p))].add(t);
    total.add(src);
    by_source.push_back(Json{{"name", su.source->name},
                             {"tool", su.source->tool},
                             {"tokens", src.tokens},
                             {"records", src.records}});
  }
  Json day_list = Json::array();
  for (int i = 0; i < kStatsDays; ++i)
    day_list.push_back(Json{{"day", format_day(first + i)},
                            {"tokens", days[static_cast<std::size_t>(i)].tokens},
                            {"records", days[static_cast<std::size_t>(i)].records}});
  const Tally& t = days.back();
  return Json{{"today", Json{{"tokens", t.tokens}, {"records", t.records}}},
              {"days", std::move(day_list)},
              {"bySource", std::move(by_source)},
              {"total", Json{{"tokens", total.tokens}, {"records", total.records}}},
              {"byModel", ranked(by_model, "model")},
              {"byRepository", ranked(by_repo, "repository")},
              {"timezone", zone.name()}};
}

Json daily_report(const std::vector<SourceUsage>& usage, const Zone& zone, std::optional<DayNumber> since,
                  std::optional<DayNumber> until) {
  // The span of days to lay out: the usage's own unless bounded.
  std::int64_t lo = std::numeric_limits<std::int64_t>::max(), hi = std::numeric_limits<std::int64_t>::min();
  for (const auto& su : usage)
    for (const auto& a : *su.aggregates) {
      lo = std::min(lo, a.bucket * kBucketMs);
      hi = std::max(hi, a.bucket * kBucketMs + kBucketMs - 1);
    }
  Json out{{"timezone", zone.name()}, {"days", Json::array()}};
  const bool bounded = since && until;
  if (lo > hi && !bounded) {
    out["total"] = Json{{"tokens", 0}, {"records", 0}};
    return out;
  }
  const DayNumber first = since ? *since : zone.day_of(lo / 1000);
  const DayNumber last = until ? *until : zone.day_of(hi / 1000);
  if (last < first) {
    out["total"] = Json{{"tokens", 0}, {"records", 0}};
    return out;
  }
  const DayGrid grid(zone, first, last);
  const std::size_t n = static_cast<std::size_t>(last - first + 1);
  std::vector<Tally> days(n);
  std::vector<std::map<std::string, std::uint64_t>> by_tool(n);
  Tally total;
  for (const auto& su : usage)
    for (const auto& a : *su.aggregates) {
      const auto i = grid.index_of(a.bucket * kBucketMs);
      if (!i) continue;
      days[*i].add(a);
      by_tool[*i][su.source->tool] += a.tokens;
      total.add(a);
    }
  for (std::size_t i = 0; i < n; ++i) {
    if (days[i].records == 0 && !bounded) continue;
    Json tools = Json::object();
    for (const auto& [tool, tokens] : by_tool[i]) tools[tool] = tokens;
    out["days"].push_back(Json{{"day", format_day(first + static_cast<DayNumber>(i))},
                               {"tokens", days[i].tokens},
                               {"records", days[i].records},
                               {"byTool", std::move(tools)}});
  }
  out["total"] = Json{{"tokens", total.tokens}, {"records", total.records}};
  return out;
}

}  // namespace varnel
