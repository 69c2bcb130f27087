#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/dates.h"

namespace varnel {

// The upload format's days and instants: one grammar at both ends.
using brindlewick::civil_date;
using brindlewick::CivilDate;
using brindlewick::day_number;
using brindlewick::DayNumber;
using brindlewick::format_day;
using brindlewick::format_timestamp_ms;
using brindlewick::parse_day;
using brindlewick::parse_timestamp_ms;

// The zone that draws the day boundaries. The C library's zone machinery is
// process-wide (TZ), so one Zone is in force at a time: `activate` selects it.
class Zone {
 public:
  // The IANA zone `name`, or nothing when the zone database has no such zone.
  static std::optional<Zone> named(std::string_view name);
  // The system's zone: TZ when set, else /etc/localtime.
  static Zone system();

  const std::string& name() const { return name_; }

  // Calendar day at an instant (seconds since the epoch).
  DayNumber day_of(std::int64_t epoch_seconds) const;
  // First instant (seconds) whose calendar day is `day` or later.
  std::int64_t start_of(DayNumber day) const;
  // The wall time at an instant (ms since the epoch), "YYYY-MM-DDTHH:MM".
  std::string wall_minute(std::int64_t epoch_ms) const;

 private:
  void activate() const;
  std::string name_;   // shown to people
  std::string tz_;     // value given to TZ; empty: leave TZ as the environment has it
  bool from_env_ = false;
};

// Maps instants to day indexes over a consecutive run of days.
class DayGrid {
 public:
  DayGrid(const Zone& zone, DayNumber first, DayNumber last);
  DayNumber first() const { return first_; }
  DayNumber last() const { return first_ + static_cast<DayNumber>(starts_.size()) - 2; }
  // Index 0 for `first`, ...; nothing outside the run.
  std::optional<std::size_t> index_of(std::int64_t epoch_ms) const;

 private:
  DayNumber first_;
  std::vector<std::int64_t> starts_;  // ms; one more than the number of days
};

}  // namespace varnel
