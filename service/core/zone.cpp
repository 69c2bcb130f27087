/*
 * Turns instants into day numbers of one zone and back; days count from 1970-01-01, and the zone
 * is looked up once, by name.
 */
#include "core/zone.h"

#include <date/tz.h>

#include <cstdio>

#include "base/text.h"

namespace brindlewick::service {

using std::chrono::milliseconds;

Result<ZoneDays> ZoneDays::named(std::string_view name) {
  try {
    if (name.empty()) return fail("unknown timezone \"\"");
    // locate_zone throws for a name it does not know; the catch below turns that into a Result.
    return ZoneDays(date::locate_zone(name));
  } catch (const std::exception&) {
    return fail("unknown timezone " + quote_input(name));
  }
}

DayNumber ZoneDays::day_of(std::int64_t epoch_ms) const {
  const date::sys_time<milliseconds> t{milliseconds{epoch_ms}};
  const auto local = zone_->to_local(t);
  // Rounds down, so one millisecond before local 1970 is day -1, not day 0.
  return static_cast<DayNumber>(date::floor<date::days>(local).time_since_epoch().count());
}

std::int64_t ZoneDays::start_of(DayNumber day) const {
  const date::local_seconds midnight{date::local_days{date::days{day}}.time_since_epoch()};
  const date::local_info info = zone_->get_info(midnight);
  std::chrono::sys_seconds start;
  switch (info.result) {
    case date::local_info::unique:
    case date::local_info::ambiguous:  // the earlier of two midnights
      // Local minus offset is UTC: two hours east, day 1 starts at 86,400 - 7,200 = 79,200 s.
      start = date::sys_seconds{midnight.time_since_epoch()} - info.first.offset;
      break;
    default:  // nonexistent: the day begins when the clock jumps past midnight
      start = info.first.end;
      break;
  }
  return std::chrono::duration_cast<milliseconds>(start.time_since_epoch()).count();
}

}  // namespace brindlewick::service
