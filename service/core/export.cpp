#include "core/export.h"

#include <cstdio>

#include "base/dates.h"

namespace brindlewick::service {
namespace {

constexpr std::int64_t kHourMs = 3'600'000;

}  // namespace

std::optional<DayRange> parse_range(std::string_view range) {
  if (range == "7D") return DayRange{7, false};
  if (range == "30D") return DayRange{30, false};
  if (range == "90D") return DayRange{90, false};
  if (range == "all") return DayRange{1, true};
  return std::nullopt;
}

std::string csv_field(std::string_view text) {
  std::string out;
  // Names come from collectors: "=HYPERLINK(…)" must stay a name.
  if (!text.empty() &&
      (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' || text[0] == '\t' || text[0] == '\r'))
    out += '\'';
  out += text;
  if (out.find_first_of(",\"\r\n") == std::string::npos) return out;
  std::string quoted = "\"";
  for (char c : out) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

Result<UsageExport> UsageExport::open(Store& store, std::int64_t user_id, const std::string& timezone, DayRange range,
                                      std::int64_t now_ms) {
  auto zone = ZoneDays::named(timezone);
  if (!zone) return error_of(zone);
  UsageExport e(store, user_id, *zone);
  e.last_ = zone->day_of(now_ms);
  e.day_ = e.last_ - (range.days - 1);
  if (range.since_first) {
    auto first = store.first_usage_hour(user_id);
    if (!first) return error_of(first);
    e.day_ = *first ? std::min(e.last_, zone->day_of(**first * kHourMs)) : e.last_;
  }
  auto collectors = store.collectors(user_id);
  if (!collectors) return error_of(collectors);
  for (auto& c : *collectors) e.collectors_.emplace(c.key, std::move(c.info));
  return e;
}

Result<bool> UsageExport::next(std::string& out) {
  if (!header_sent_) {
    header_sent_ = true;
    out += kExportHeader;
    return true;
  }
  if (day_ > last_) return false;
  const DayNumber day = day_++;
  auto sums = store_->usage_sums(user_id_, zone_.start_of(day), zone_.start_of(day + 1));
  if (!sums) return error_of(sums);
  const std::string day_text = format_day(day);
  for (const UsageSum& s : *sums) {
    if (s.tokens() == 0 && s.reasoning == 0 && s.cost == 0) continue;
    static const CollectorInfo kGone;
    auto found = collectors_.find(s.collector);
    const CollectorInfo& c = found != collectors_.end() ? found->second : kGone;
    char figures[256];
    std::snprintf(figures, sizeof figures, ",%llu,%llu,%llu,%llu,%llu,%llu,%.6f\r\n",
                  static_cast<unsigned long long>(s.input), static_cast<unsigned long long>(s.output),
                  static_cast<unsigned long long>(s.cache_write), static_cast<unsigned long long>(s.cache_read),
                  static_cast<unsigned long long>(s.reasoning), static_cast<unsigned long long>(s.tokens()), s.cost);
    out += day_text;
    for (const std::string* field : {&c.machine, &c.source, &c.tool, &s.model, &s.repository}) {
      out += ',';
      out += csv_field(*field);
    }
    out += figures;
  }
  return true;
}

}  // namespace brindlewick::service
