#include "core/zone.h"

#include <date/tz.h>

#include <cstdio>

#include "base/text.h"

namespace brindlewick::service {

using std::chrono::milliseconds;

std::string format_day(DayNumber day) {
  const date::year_month_day ymd{date::sys_days{date::days{day}}};
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return out;
}

std::optional<DayNumber> parse_day(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  auto digits = [&](std::size_t from, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  const auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (!y || !m || !d) return std::nullopt;
  const date::year_month_day ymd{date::year{*y}, date::month{static_cast<unsigned>(*m)},
                                 date::day{static_cast<unsigned>(*d)}};
  if (!ymd.ok()) return std::nullopt;
  return static_cast<DayNumber>(date::sys_days{ymd}.time_since_epoch().count());
}

Result<ZoneDays> ZoneDays::named(std::string_view name) {
  try {
    if (name.empty()) return fail("unknown timezone \"\"");
    return ZoneDays(date::locate_zone(name));
  } catch (const std::exception&) {
    return fail("unknown timezone " + quote_input(name));
  }
}

DayNumber ZoneDays::day_of(std::int64_t epoch_ms) const {
  const date::sys_time<milliseconds> t{milliseconds{epoch_ms}};
  const auto local = zone_->to_local(t);
  return static_cast<DayNumber>(date::floor<date::days>(local).time_since_epoch().count());
}

std::int64_t ZoneDays::start_of(DayNumber day) const {
  const date::local_seconds midnight{date::local_days{date::days{day}}.time_since_epoch()};
  const date::local_info info = zone_->get_info(midnight);
  std::chrono::sys_seconds start;
  switch (info.result) {
    case date::local_info::unique:
    case date::local_info::ambiguous:  // the earlier of two midnights
      start = date::sys_seconds{midnight.time_since_epoch()} - info.first.offset;
      break;
    default:  // nonexistent: the day begins when the clock jumps past midnight
      start = info.first.end;
      break;
  }
  return std::chrono::duration_cast<milliseconds>(start.time_since_epoch()).count();
}

}  // namespace brindlewick::service
