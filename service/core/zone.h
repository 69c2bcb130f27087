#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/dates.h"
#include "base/result.h"

namespace date {
class time_zone;
}

namespace brindlewick::service {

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
