#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindlewick {

// Days since 1970-01-01 in the proleptic Gregorian calendar.
using DayNumber = std::int32_t;

struct CivilDate {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

DayNumber day_number(const CivilDate& date);
CivilDate civil_date(DayNumber days);

std::string format_day(DayNumber days);                     // YYYY-MM-DD
std::optional<DayNumber> parse_day(std::string_view text);  // strict YYYY-MM-DD, a real date

// An RFC 3339 instant as the logs and the upload format write it,
// "2025-12-15T10:00:00.123Z" or "...+02:00", in milliseconds since the epoch.
// The collector reads what the assistants wrote and the service must take
// whatever the collector read, so both accept the same loose edges: a space
// or "t" before the time, a comma before the fraction (digits past the
// millisecond are cut), a leap second (read as :59), an offset as +HH, +HHMM
// or +HH:MM, and no zone at all for UTC. Anything else, or a date that does
// not exist, is nothing.
std::optional<std::int64_t> parse_timestamp_ms(std::string_view text);
// "2025-12-15T10:00:00.123Z"
std::string format_timestamp_ms(std::int64_t ms);

}  // namespace brindlewick
