#include "sync/title.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/fake_backend.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_host.h"
#include "state/alert_settings.h"
#include "state/device_auth.h"
#include "state/settings.h"
#include "support/temp_home.h"

namespace brindlewick {
namespace {

using namespace testing;
namespace fs = std::filesystem;

TEST(TitleFormat, CompactCounts) {
  struct Case {
    double x;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},          {999, "999"},         {1000, "1K"},
      {1050, "1.05K"},   {1500, "1.5K"},       {1234567, "1.23M"},
      {2e9, "2B"},       {1e12, "1T"},         {1.5e15, "1500T"},
      {999999, "1000K"}, {999995000, "1000M"}, {12.345, "12.35"},
      {0.125, "0.12"},   {0.375, "0.38"},      {1005, "1K"},
      {-1500, "-1.5K"},  {999.999, "1000"},    {123456789012, "123.46B"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_title_count(c.x), c.text) << c.x;
}

TEST(TitleFormat, SystemTimezoneFromTheLocaltimeLink) {
  TempHome home;
  struct Case {
    std::string target;
    std::optional<std::string> zone;
  };
  const Case cases[] = {
      {"/var/db/timezone/zoneinfo/Europe/Berlin", "Europe/Berlin"},
      {"../usr/share/zoneinfo/America/New_York", "America/New_York"},
      {"/a/zoneinfo/Etc/zoneinfo/UTC", "Etc/"},
      {"/usr/share/zoneinfo/", std::nullopt},
      {"/etc/UTC", std::nullopt},
      {"/usr/share/zoneinfo/\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto link = home.path() / "localtime";
    fs::remove(link);
    fs::create_symlink(c.target, link);
    EXPECT_EQ(system_timezone(link), c.zone) << c.target;
  }
  write_file(home.path() / "plain", "TZif");
  EXPECT_EQ(system_timezone(home.path() / "plain"), std::nullopt);
  EXPECT_EQ(system_timezone(home.path() / "missing"), std::nullopt);
}

// Sets TZ for one test and puts back what was there.
class ScopedTz {
 public:
  explicit ScopedTz(const char* value) {
    if (const char* was = std::getenv("TZ")) was_ = was;
    if (value) ::setenv("TZ", value, 1);
    else ::unsetenv("TZ");
  }
  ~ScopedTz() {
    if (was_) ::setenv("TZ", was_->c_str(), 1);
    else ::unsetenv("TZ");
  }

 private:
  std::optional<std::string> was_;
};

TEST(TitleFormat, AutomaticZoneIsTzFirstThenTheSystems) {
  TempHome home;
  const auto link = home.path() / "localtime";
  fs::create_symlink("/usr/share/zoneinfo/Europe/Berlin", link);
  struct Case {
    const char* tz;
    std::optional<std::string> zone;
  };
  const Case cases[] = {
      {nullptr, "Europe/Berlin"},
      {"", "Europe/Berlin"},
      {"Asia/Kolkata", "Asia/Kolkata"},
      {":Asia/Kolkata", "Asia/Kolkata"},
      {"/usr/share/zoneinfo/America/New_York", "America/New_York"},
      {":", "Europe/Berlin"},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(automatic_timezone(link), c.zone) << (c.tz ? c.tz : "unset");
  }
}

// A home with a fake collector and a fake backend the dev profile points at.
struct TitleFixture {
  TempHome home;
  FakeBackend backend;
  FakeHost host;
  FakeClock clock;
  CollectorRunner collector{[this]() -> Result<fs::path> { return home.path() / "varnel"; }, std::chrono::seconds(20)};

  TitleFixture() { collector_prints(R"({"today":{"tokens":1500,"records":3}})"); }
  void collector_prints(const std::string& stats) {
    write_script(home.path() / "varnel", "printf '%s' '" + stats + "'");
  }
  void use_backend() {
    ::setenv("VARNEL_WEB_BASE", backend.url().c_str(), 1);
    ::setenv("VARNEL_CONVEX_URL", backend.url().c_str(), 1);
  }
  void sign_in(std::chrono::seconds valid_for) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    ASSERT_TRUE(save_device_auth({"session-1", "stored-token", static_cast<std::uint64_t>(now + valid_for.count())}));
  }
  std::vector<std::string> refresh() {
    refresh_menu_title(host, collector, clock);
    return host.titles();
  }
};

using Titles = std::vector<std::string>;

TEST(TitleRefresh, SignedOutShowsThisMachinesFigure) {
  TitleFixture f;
  EXPECT_EQ(f.refresh(), Titles{"1.5K"});
  ::setenv("VARNEL_CONVEX_URL", f.backend.url().c_str(), 1);
  EXPECT_EQ(f.refresh(), (Titles{"1.5K", "1.5K dev"}));
  EXPECT_TRUE(f.backend.seen().empty());
}

TEST(TitleRefresh, SignedInAsksTheAccountWithTheStoredToken) {
  TitleFixture f;
  f.use_backend();
  f.sign_in(std::chrono::hours(1));
  ASSERT_TRUE(save_settings({true, 15, "Asia/Tokyo"}));
  f.backend.reply("/api/query", 200, R"({"status":"success","value":{"series":[{"tokens":1},{"tokens":2500000}]}})");
  EXPECT_EQ(f.refresh(), Titles{"2.5M dev"});
  const auto seen = f.backend.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/query");
  EXPECT_EQ(seen[0].authorization, "Bearer stored-token");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(
      Json::parse(seen[0].body),
      Json::parse(R"({"path":"dashboard:overview","args":{"range":"30D","timezone":"Asia/Tokyo"},"format":"json"})"));
}

TEST(TitleRefresh, AnAutomaticZoneAsksForTzsDayAsThePageShowsIt) {
  TitleFixture f;
  f.use_backend();
  f.sign_in(std::chrono::hours(1));
  ASSERT_TRUE(save_settings({true, 15, std::nullopt}));
  f.backend.reply("/api/query", 200, R"({"status":"success","value":{"series":[{"tokens":7}]}})");
  ScopedTz tz(":Asia/Kolkata");
  EXPECT_EQ(f.refresh(), Titles{"7 dev"});
  const auto seen = f.backend.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(Json::parse(seen[0].body)["args"]["timezone"], "Asia/Kolkata");
}

TEST(TitleRefresh, TokenNearExpiryIsRefreshedFirstAndKeptInMemoryOnly) {
  TitleFixture f;
  f.use_backend();
  f.sign_in(std::chrono::seconds(30));
  const std::string stored = read_file(f.home.data_dir() / "desktop-dev.json");
  f.backend.reply("/api/refresh-token", 200, R"({"token":"fresh-token","exp":99})");
  f.backend.reply("/api/query", 200, R"({"status":"success","value":{"series":[{"tokens":7}]}})");
  EXPECT_EQ(f.refresh(), Titles{"7 dev"});
  const auto seen = f.backend.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/api/refresh-token");
  EXPECT_EQ(seen[0].authorization, "Bearer session-1");
  EXPECT_EQ(Json::parse(seen[0].body), Json::parse(R"({"template":"convex"})"));
  EXPECT_EQ(seen[1].authorization, "Bearer fresh-token");
  EXPECT_EQ(read_file(f.home.data_dir() / "desktop-dev.json"), stored);
}

TEST(TitleRefresh, AnyAccountFailureFallsBackToTheLocalFigure) {
  struct Case {
    std::string name;
    std::chrono::seconds valid_for;
    int refresh_status;
    std::string refresh_body;
    int query_status;
    std::string query_body;
  };
  const std::string ok_query = R"({"status":"success","value":{"series":[{"tokens":9}]}})";
  const Case cases[] = {
      {"refresh refused", std::chrono::seconds(30), 401, "{}", 200, ok_query},
      {"refresh without token", std::chrono::seconds(60), 200, R"({"exp":1})", 200, ok_query},
      {"query error status", std::chrono::hours(1), 200, "{}", 500, ok_query},
      {"query not success", std::chrono::hours(1), 200, "{}", 200, R"({"status":"error"})"},
      {"empty series", std::chrono::hours(1), 200, "{}", 200, R"({"status":"success","value":{"series":[]}})"},
      {"tokens not a number", std::chrono::hours(1), 200, "{}", 200,
       R"({"status":"success","value":{"series":[{"tokens":"9"}]}})"},
      {"body not JSON", std::chrono::hours(1), 200, "{}", 200, "<html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TitleFixture f;
    f.use_backend();
    f.sign_in(c.valid_for);
    f.backend.reply("/api/refresh-token", c.refresh_status, c.refresh_body);
    f.backend.reply("/api/query", c.query_status, c.query_body);
    EXPECT_EQ(f.refresh(), Titles{"1.5K dev"});
  }
}

TEST(TitleRefresh, LocalFailuresKeepTheTitle) {
  for (const std::string stats : {"[1,2]", "{\"today\":5}", "{\"today\":{\"tokens\":\"5\"}}", "not json"}) {
    TitleFixture f;
    f.collector_prints(stats);
    EXPECT_EQ(f.refresh(), Titles{}) << stats;
  }
  TitleFixture f;
  write_script(f.home.path() / "varnel", "exit 1");
  EXPECT_EQ(f.refresh(), Titles{});
}

// This machine's stats with a Codex week at 80 % and a passed 5 h window.
const std::string kStatsWithLimits =
    R"({"today":{"tokens":1500,"records":3},"days":[{"day":"2026-12-17"},{"day":"2026-12-18"}],)"
    R"("limits":{"codex":[)"
    R"({"kind":"5h","minutes":300,"usedPercent":0,"resetsLocal":"2026-12-18T09:05","passed":true},)"
    R"({"kind":"week","minutes":10080,"usedPercent":80,"resetsLocal":"2026-12-22T09:00","passed":false}],)"
    R"("claude":null}})";
const UsageLimit kWeek{"week", 80, "2026-12-22T09:00", "2026-12-18"};
using Limits = std::vector<std::optional<UsageLimit>>;

TEST(TitleRefresh, TheTooltipCarriesThisMachinesLimitSignedInOrOut) {
  struct Case {
    const char* name;
    bool signed_in;
    int query_status;  // the account's answer, when signed in
    Titles titles;
  };
  const Case cases[] = {
      {"signed out", false, 0, {"1.5K"}},
      {"signed in", true, 200, {"2.5M dev"}},
      {"signed in, the account failing", true, 500, {"1.5K dev"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TitleFixture f;
    // Each run leaves a line, so that a second run shows.
    const fs::path runs = f.home.path() / "runs";
    write_script(f.home.path() / "varnel",
                 "echo \"$1\" >> '" + runs.string() + "'; printf '%s' '" + kStatsWithLimits + "'");
    if (c.signed_in) {
      f.use_backend();
      f.sign_in(std::chrono::hours(1));
      f.backend.reply("/api/query", c.query_status, R"({"status":"success","value":{"series":[{"tokens":2500000}]}})");
    }
    EXPECT_EQ(f.refresh(), c.titles);
    EXPECT_EQ(f.host.limits(), Limits{kWeek});
    EXPECT_EQ(read_file(runs), "stats\n");
  }
}

TEST(TitleRefresh, NoLimitWithoutOneOrWhenTheCollectorFails) {
  {
    TitleFixture f;  // stats without limits, as older collectors print them
    EXPECT_EQ(f.refresh(), Titles{"1.5K"});
    EXPECT_EQ(f.host.limits(), Limits{std::nullopt});
  }
  for (const bool signed_in : {false, true}) {
    SCOPED_TRACE(signed_in ? "signed in" : "signed out");
    TitleFixture f;
    f.collector_prints(kStatsWithLimits);
    if (signed_in) {
      f.use_backend();
      f.sign_in(std::chrono::hours(1));
      f.backend.reply("/api/query", 200, R"({"status":"success","value":{"series":[{"tokens":7}]}})");
    }
    f.refresh();
    // The limit shown goes when a later run fails: it would only grow stale.
    write_script(f.home.path() / "varnel", "exit 1");
    f.refresh();
    f.collector_prints("not json");
    f.refresh();
    EXPECT_EQ(f.host.limits(), (Limits{kWeek, std::nullopt, std::nullopt}));
    EXPECT_EQ(f.host.titles(), signed_in ? Titles(3, "7 dev") : Titles{"1.5K"});
  }
}

TEST(TitleRefresh, EachRefreshRaisesTheAlertsDueOnlyOnce) {
  // Claude Code's 5 h at 85 %, ending an hour after the fake clock's start.
  const std::string stats =
      R"({"today":{"tokens":1500,"cost":2.5,"records":3},"days":[{"day":"2025-12-06"}],"limits":{)"
      R"("claudeWindows":[{"kind":"5h","minutes":300,"usedPercent":85,"resetsAt":1765003600000,)"
      R"("resetsLocal":"2025-12-06T07:33","observedAt":1765000000000,"passed":false}],"codex":[],"claude":null}})";
  TitleFixture f;
  ASSERT_TRUE(save_alert_settings({true, DailyBudget{DailyBudget::Unit::kUsd, 2}}));
  f.collector_prints(stats);
  f.refresh();
  const auto alerts = f.host.alerts();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].limit, (UsageLimit{"5h", 85, "2025-12-06T07:33", "2025-12-06", "Claude Code"}));
  EXPECT_EQ(alerts[0].threshold, 80);
  EXPECT_EQ(alerts[1].kind, Alert::Kind::kBudget);
  EXPECT_EQ(alerts[1].spent, 2.5);
  EXPECT_EQ(f.host.limits().back(), alerts[0].limit) << "the tooltip's window too";
  // What was told is kept in a file, so a later refresh, or a restarted
  // app, tells it no more.
  EXPECT_TRUE(fs::exists(f.home.data_dir() / "desktop-alerts-sent.json"));
  f.refresh();
  EXPECT_EQ(f.host.alerts().size(), 2u);
}

TEST(TitleRefresh, NothingHappensBeforeTheTrayIconExists) {
  TitleFixture f;
  f.use_backend();
  f.sign_in(std::chrono::hours(1));
  f.host.set_status_item(false);
  EXPECT_EQ(f.refresh(), Titles{});
  EXPECT_TRUE(f.host.limits().empty());
  EXPECT_TRUE(f.backend.seen().empty());
}

}  // namespace
}  // namespace brindlewick
