#include "sync/auto_sync.h"

#include <gtest/gtest.h>

#include <limits>

#include "fakes/fake_clock.h"
#include "fakes/fake_host.h"

namespace brindlewick {
namespace {

using namespace std::chrono;
using testing::FakeClock;
using testing::FakeHost;

// Runs the loop over virtual time and logs each step against the minute it
// happened in, counted from the loop's start.
struct Schedule {
  FakeHost host;
  FakeClock clock;
  const system_clock::time_point start = clock.now();
  SyncSettings settings;
  bool signed_in = true;
  bool sync_ok = true;
  minutes sync_takes{0};
  std::vector<std::string> log;
  std::function<void(minutes)> at_minute = [](minutes) {};

  long minute() const {
    return static_cast<long>(duration_cast<minutes>(const_cast<FakeClock&>(clock).now() - start).count());
  }
  void run_for(minutes horizon) {
    clock.stop_after(start + horizon);
    AutoSyncSteps steps{
        .settings =
            [this] {
              at_minute(minutes(minute()));
              return settings;
            },
        .signed_in = [this] { return signed_in; },
        .refresh_title = [this] { log.push_back("title@" + std::to_string(minute())); },
        .sync = [this]() -> Result<std::string> {
          log.push_back("sync@" + std::to_string(minute()));
          clock.advance(sync_takes);
          if (sync_ok) return std::string("done");
          return fail("upload failed");
        },
    };
    auto_sync_loop(host, clock, steps, clock.stop_token());
  }
};

using Log = std::vector<std::string>;

TEST(AutoSync, FirstPassIsDueRightAfterStartUp) {
  Schedule s;
  s.settings.intervalMinutes = 15;
  s.run_for(minutes(31));
  EXPECT_EQ(s.log, (Log{"title@0", "title@0", "sync@0", "title@15", "sync@15", "title@30", "sync@30"}));
  EXPECT_EQ(s.host.events(),
            (std::vector<std::string>{"sync-state \"started\"", "sync-state \"finished\"", "sync-state \"started\"",
                                      "sync-state \"finished\"", "sync-state \"started\"", "sync-state \"finished\""}));
}

TEST(AutoSync, WithoutSyncingTheTitleIsStillRefreshedEveryInterval) {
  for (const bool auto_sync : {true, false}) {
    Schedule s;
    s.settings = {auto_sync, 10, std::nullopt};
    s.signed_in = !auto_sync;  // either reason alone stops the sync
    s.run_for(minutes(25));
    EXPECT_EQ(s.log, (Log{"title@0", "title@0", "title@10", "title@20"}));
    EXPECT_TRUE(s.host.events().empty());
  }
}

TEST(AutoSync, FailedSyncReportsErrorAndIsRetriedNextInterval) {
  Schedule s;
  s.settings.intervalMinutes = 5;
  s.sync_ok = false;
  s.run_for(minutes(6));
  EXPECT_EQ(s.log, (Log{"title@0", "title@0", "sync@0", "title@5", "sync@5"}));
  EXPECT_EQ(s.host.events().back(), "sync-state \"error\"");
}

TEST(AutoSync, ChangesAreSeenAtTheNextMinute) {
  Schedule s;
  s.settings.intervalMinutes = 60;
  s.at_minute = [&](minutes m) {
    if (m == minutes(10)) s.settings.intervalMinutes = 5;
  };
  s.run_for(minutes(12));
  EXPECT_EQ(s.log, (Log{"title@0", "title@0", "sync@0", "title@10", "sync@10"}));
}

TEST(AutoSync, IntervalZeroSyncsEveryMinute) {
  Schedule s;
  s.settings.intervalMinutes = 0;
  s.run_for(minutes(3));
  EXPECT_EQ(s.log, (Log{"title@0", "title@0", "sync@0", "title@1", "sync@1", "title@2", "sync@2"}));
}

TEST(AutoSync, ClockSetBackMakesThePassDue) {
  Schedule s;
  s.settings.intervalMinutes = 60;
  bool moved = false;
  s.at_minute = [&](minutes m) {
    if (m == minutes(3) && !std::exchange(moved, true)) s.clock.advance(-hours(1));
  };
  s.run_for(minutes(4));
  // The pass at minute 3 finds the clock an hour back, before the last run: due
  // at once, and the next hour is counted from there.
  EXPECT_EQ(s.log, (Log{"title@0", "title@0", "sync@0", "title@-56", "sync@-56", "title@3", "sync@3"}));
}

TEST(AutoSync, LongSyncDelaysTheNextCheckByItsLength) {
  Schedule s;
  s.settings.intervalMinutes = 2;
  s.sync_takes = minutes(3);
  s.run_for(minutes(9));
  // Each pass: sync 3 min, then a 1-minute wait, so syncs start every 4 minutes.
  EXPECT_EQ(s.log, (Log{"title@0", "title@0", "sync@0", "title@4", "sync@4", "title@8", "sync@8"}));
}

TEST(AutoSync, HugeIntervalsSaturateInsteadOfWrapping) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(interval_seconds(15), 900u);
  EXPECT_EQ(interval_seconds(kMax / 60), kMax / 60 * 60);
  EXPECT_EQ(interval_seconds(kMax / 60 + 1), kMax);
  EXPECT_EQ(interval_seconds(kMax), kMax);
  Schedule s;
  s.settings.intervalMinutes = 307445734561825861;  // × 60 wraps to 44 s in 64 bits
  s.run_for(minutes(3));
  EXPECT_EQ(s.log, (Log{"title@0"})) << "only the start-up refresh; no pass is ever due";
}

}  // namespace
}  // namespace brindlewick
