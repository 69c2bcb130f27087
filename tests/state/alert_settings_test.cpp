#include "state/alert_settings.h"

#include <gtest/gtest.h>

#include "state/paths.h"
#include "support/temp_home.h"

namespace brindlewick {
namespace {

using testing::read_file;
using testing::TempHome;
using testing::write_file;

TEST(AlertSettings, DecodedWithTheSettingsWords) {
  struct Case {
    const char* json;
    Result<AlertSettings> expected;
  };
  const DailyBudget tokens{DailyBudget::Unit::kTokens, 5e6};
  const DailyBudget dollars{DailyBudget::Unit::kUsd, 12.5};
  const Case cases[] = {
      {R"({"enabled":true,"dailyBudget":null})", AlertSettings{true, std::nullopt}},
      {R"({"enabled":false})", AlertSettings{false, std::nullopt}},
      {R"({"enabled":true,"dailyBudget":{"tokens":5000000}})", AlertSettings{true, tokens}},
      {R"({"enabled":true,"dailyBudget":{"usd":12.5}})", AlertSettings{true, dollars}},
      {R"({})", fail("missing field `enabled`")},
      {R"({"enabled":1})", fail("invalid type: integer `1`, expected a boolean")},
      {R"(null)", fail("invalid type: null, expected struct AlertSettings")},
      {R"({"enabled":true,"dailyBudget":{"tokens":0}})",
       fail(R"(invalid value: integer `0`, expected {"tokens": N} or {"usd": X} above zero)")},
      {R"({"enabled":true,"dailyBudget":{"tokens":1.5}})", fail("invalid type: floating point `1.5`, expected u64")},
      {R"({"enabled":true,"dailyBudget":{"usd":-1}})",
       fail(R"(invalid value: integer `-1`, expected {"tokens": N} or {"usd": X} above zero)")},
      {R"({"enabled":true,"dailyBudget":{"usd":"5"}})", fail(R"(invalid type: string "5", expected a number)")},
      {R"({"enabled":true,"dailyBudget":{"eur":5}})",
       fail(R"(unknown field `eur`, expected {"tokens": N} or {"usd": X} above zero)")},
      {R"({"enabled":true,"dailyBudget":{"tokens":1,"usd":1}})",
       fail(R"(invalid value: map, expected {"tokens": N} or {"usd": X} above zero)")},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_alert_settings(Json::parse(c.json)), c.expected) << c.json;
}

TEST(AlertSettings, AFileOfTheirOwnBesideTheSettings) {
  TempHome home;
  EXPECT_EQ(load_alert_settings(), AlertSettings{}) << "on, no budget, without a file";
  const AlertSettings mine{true, DailyBudget{DailyBudget::Unit::kUsd, 20}};
  ASSERT_TRUE(save_alert_settings(mine));
  EXPECT_EQ(read_file(home.data_dir() / "desktop-alerts.json"), R"({"enabled":true,"dailyBudget":{"usd":20.0}})");
  EXPECT_EQ(load_alert_settings(), mine);
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "desktop-settings.json"));
  write_file(home.data_dir() / "desktop-alerts.json", R"({"enabled":false,"enabled":true})");
  EXPECT_EQ(load_alert_settings(), AlertSettings{}) << "a malformed file gives the defaults";
}

}  // namespace
}  // namespace brindlewick
