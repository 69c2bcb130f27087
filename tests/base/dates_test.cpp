/*
 * Checks the conversions between text and numbers for timestamps and calendar days, using tables
 * that pair each input with the number expected, or with nullopt where the input must be refused.
 * Accepted values are also formatted and parsed again. Timestamps have many accepted spellings, so
 * that round trip compares numbers, while a day has a single spelling and must come back as the
 * same text. A last loop takes day numbers through both directions.
 */
#include "base/dates.h"

#include <gtest/gtest.h>

namespace brindlewick {
namespace {

// The collector reads these from the assistants' logs and sends them on as
// format_timestamp_ms() writes them; the service reads them back with the
// same function, so one table holds for both ends.
TEST(Dates, ParsesTimestamps) {
  struct Case {
    const char* text;
    // Empty means the text must be refused; zero cannot stand for that, since it is the result for
    // the epoch itself.
    std::optional<std::int64_t> ms;
  };
  // A zone offset is subtracted to reach UTC: 07:30 at -04:30 is 12:00, and 11:59 on the 11th at
  // +23:59 is 12:00 on the 10th. Century years are leap only when divisible by 400, so 2000-02-29
  // is read and 1900-02-29 refused.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.999Z", -1},
      {"2025-06-10T12:00:00.123Z", 1749556800123},
      {"2025-06-10T12:00:00.123456Z", 1749556800123},  // cut to milliseconds
      {"2025-06-10T12:00:00.123456789Z", 1749556800123},  // cut, not rounded
      {"2025-06-10T12:00:00.1Z", 1749556800100},
      {"2025-06-10T12:00:00,5Z", 1749556800500},
      {"2025-06-10T12:00:00.Z", std::nullopt},
      {"2025-06-10T12:00:00z", 1749556800000},
      {"2025-06-10t12:00:00Z", 1749556800000},
      {"2025-06-10 12:00:00Z", 1749556800000},
      {"2025-06-10T12:00:00", 1749556800000},  // no zone: UTC
      {"2025-06-10T14:00:00+02:00", 1749556800000},
      {"2025-06-10T14:00:00+0200", 1749556800000},
      {"2025-06-10T14:00:00+02", 1749556800000},
      {"2025-06-10T07:30:00-0430", 1749556800000},
      {"2025-06-10T07:30:00.250-04:30", 1749556800250},
      {"2025-06-11T11:59:00+23:59", 1749556800000},
      {"2025-06-10T14:00:00+02:", std::nullopt},
      {"2025-06-10T14:00:00+2:00", std::nullopt},
      {"2025-06-10T14:00:00+24:00", std::nullopt},
      {"2025-06-10T14:00:00+02:60", std::nullopt},
      {"2025-06-10T14:00:00+02:00:00", std::nullopt},
      {"2025-06-10T12:00:00Z ", std::nullopt},
      {"2025-06-10T12:00:00Zjunk", std::nullopt},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2000-02-29T00:00:00Z", 951782400000},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2025-04-31T00:00:00Z", std::nullopt},
      {"2025-00-10T12:00:00Z", std::nullopt},
      {"2025-13-10T12:00:00Z", std::nullopt},
      {"2025-06-00T12:00:00Z", std::nullopt},
      {"2025-06-10T24:00:00Z", std::nullopt},
      {"2025-06-10T25:00:00Z", std::nullopt},
      {"2025-06-10T12:60:00Z", std::nullopt},
      {"2016-12-31T23:59:60Z", 1483228799000},  // a leap second reads as :59
      {"2025-06-10T12:00:61Z", std::nullopt},
      {"9999-12-31T23:59:59.999Z", 253402300799999},
      {"+2025-06-10T12:00:00Z", std::nullopt},
      {"2025-6-10T12:00:00Z", std::nullopt},
      {"2025-06-10T12:00Z", std::nullopt},
      {"2025-06-10", std::nullopt},
      {"1749556800", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_timestamp_ms(c.text), c.ms);
    // What the collector sends, the service reads back to the millisecond.
    if (c.ms) {
      EXPECT_EQ(parse_timestamp_ms(format_timestamp_ms(*c.ms)), c.ms);
    }
  }
  // The round trip would pass with any spelling the parser accepts, so the exact output is pinned
  // here, also for a time before 1970.
  EXPECT_EQ(format_timestamp_ms(1749556800123), "2025-06-10T12:00:00.123Z");
  EXPECT_EQ(format_timestamp_ms(-1), "1969-12-31T23:59:59.999Z");
}

TEST(Dates, ParsesDays) {
  struct Case {
    const char* text;
    std::optional<DayNumber> day;
  };
  const Case cases[] = {
      {"1970-01-01", 0},
      {"1969-12-31", -1},
      {"2024-02-29", 19782},
      {"2000-02-29", 11016},
      {"2025-02-29", std::nullopt},
      {"2100-02-29", std::nullopt},
      {"2025-12-31", 20453},
      {"2025-13-01", std::nullopt},
      {"2025-00-01", std::nullopt},
      {"2025-06-31", std::nullopt},
      {"2025-6-1", std::nullopt},
      {"2025-06-01T00:00:00Z", std::nullopt},
      {"2025/06/01", std::nullopt},
      {" 2025-06-01", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_day(c.text), c.day);
    if (c.day) {
      EXPECT_EQ(format_day(*c.day), c.text);
    }
  }
  // The outer values are 0001-01-01 and 9999-12-31; 20249 is 2025-06-10.
  for (DayNumber d : {-719162, -1, 0, 1, 19000, 20249, 2932896}) {
    EXPECT_EQ(day_number(civil_date(d)), d);
    EXPECT_EQ(parse_day(format_day(d)), d) << format_day(d);
  }
}

}  // namespace
}  // namespace brindlewick
