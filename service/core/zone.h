#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace date {
class time_zone;
}

namespace brindlewick::service {

// Days since 1970-01-01 in the proleptic Gregorian calendar.
using DayNumber = std::int32_t;

std::string format_day(DayNumber day);                    // YYYY-MM-DD
std::optional<DayNumber> parse_day(std::string_view text);  // strict YYYY-MM-DD, a real date

// Calendar days of an IANA zone, from the system's zone database. Safe to
// share between threads.
class ZoneDays {
 public:
  // "unknown timezone NAME" when the zone database has no such zone.
  static Result<ZoneDays> named(std::string_view name);

  DayNumber day_of(std::int64_t epoch_ms) const;
  // The first instant (ms) of the day: its local midnight, or the moment the
  // day begins when a clock change skips midnight.
  std::int64_t start_of(DayNumber day) const;

 private:
  explicit ZoneDays(const date::time_zone* zone) : zone_(zone) {}
  const date::time_zone* zone_;
};

}  // namespace brindlewick::service
