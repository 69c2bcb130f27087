#include "varnel/base/clock.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

TEST(Clock, DayBoundariesFollowTheZone) {
  struct Case {
    const char* zone;
    const char* instant;
    const char* day;
    const char* midnight;  // the start of that day, in UTC
  };
  const Case cases[] = {
      {"UTC", "2025-06-10T23:30:00Z", "2025-06-10", "2025-06-10T00:00:00.000Z"},
      {"Asia/Tokyo", "2025-06-10T23:30:00Z", "2025-06-11", "2025-06-10T15:00:00.000Z"},
      {"Asia/Tokyo", "2025-06-10T14:59:59Z", "2025-06-10", "2025-06-09T15:00:00.000Z"},
      {"America/Los_Angeles", "2025-06-10T06:59:59Z", "2025-06-09", "2025-06-09T07:00:00.000Z"},
      {"America/Los_Angeles", "2025-06-10T07:00:00Z", "2025-06-10", "2025-06-10T07:00:00.000Z"},
      // The day the clocks go forward is 23 hours long: it starts at -08:00.
      {"America/Los_Angeles", "2025-03-09T12:00:00Z", "2025-03-09", "2025-03-09T08:00:00.000Z"},
      {"America/Los_Angeles", "2025-03-10T06:59:00Z", "2025-03-09", "2025-03-09T08:00:00.000Z"},
      {"Asia/Kolkata", "2025-06-10T18:29:59Z", "2025-06-10", "2025-06-09T18:30:00.000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.instant);
    const auto zone = Zone::named(c.zone);
    ASSERT_TRUE(zone);
    const std::int64_t t = *parse_timestamp_ms(c.instant) / 1000;
    const DayNumber d = zone->day_of(t);
    EXPECT_EQ(format_day(d), c.day);
    EXPECT_EQ(format_timestamp_ms(zone->start_of(d) * 1000), c.midnight);
  }
  EXPECT_FALSE(Zone::named("Mars/Olympus_Mons"));
  EXPECT_FALSE(Zone::named("../../etc/passwd"));
  EXPECT_FALSE(Zone::named(""));
}

TEST(Clock, GridPlacesInstantsOnDays) {
  const auto zone = Zone::named("America/Los_Angeles");
  ASSERT_TRUE(zone);
  const DayNumber first = *parse_day("2025-03-08");
  const DayGrid grid(*zone, first, first + 2);
  EXPECT_EQ(grid.index_of(*parse_timestamp_ms("2025-03-08T07:59:59.999Z")), std::nullopt);
  EXPECT_EQ(grid.index_of(*parse_timestamp_ms("2025-03-08T08:00:00Z")), 0u);
  EXPECT_EQ(grid.index_of(*parse_timestamp_ms("2025-03-09T07:59:59Z")), 0u);
  EXPECT_EQ(grid.index_of(*parse_timestamp_ms("2025-03-09T08:00:00Z")), 1u);
  EXPECT_EQ(grid.index_of(*parse_timestamp_ms("2025-03-10T06:59:59Z")), 1u);
  EXPECT_EQ(grid.index_of(*parse_timestamp_ms("2025-03-10T07:00:00Z")), 2u);
  EXPECT_EQ(grid.index_of(*parse_timestamp_ms("2025-03-11T07:00:00Z")), std::nullopt);
}

}  // namespace
}  // namespace varnel
