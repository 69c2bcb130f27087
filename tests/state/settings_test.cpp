#include "state/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_home.h"

namespace brindlewick {
namespace {

using testing::file_mode;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

const SyncSettings kDefaults{};

TEST(Settings, ReaderFallsBackToDefaultsForAnythingButAValidRecord) {
  struct Case {
    std::string content;
    SyncSettings expected;
  };
  const Case cases[] = {
      {R"({"autoSync":false,"intervalMinutes":30,"timezone":"Europe/Berlin"})", {false, 30, "Europe/Berlin"}},
      {"\n\t {\"autoSync\": false, \"intervalMinutes\": 30} \r\n", {false, 30, std::nullopt}},
      {R"({"autoSync":true,"intervalMinutes":0,"timezone":null,"later":[1]})", {true, 0, {}}},
      {R"({"autoSync":true,"intervalMinutes":18446744073709551615,"timezone":""})",
       {true, 18446744073709551615ull, ""}},
      // Everything below is invalid as a whole: no field is kept.
      {R"({"autoSync":false,"intervalMinutes":15.0})", kDefaults},
      {R"({"autoSync":false,"intervalMinutes":-5})", kDefaults},
      {R"({"autoSync":false,"intervalMinutes":"15"})", kDefaults},
      {R"({"autoSync":false,"intervalMinutes":1e2})", kDefaults},
      {R"({"autoSync":false,"intervalMinutes":18446744073709551616})", kDefaults},
      {R"({"autoSync":false,"intervalMinutes":30,"timezone":7})", kDefaults},
      {R"({"autoSync":false})", kDefaults},
      {R"({"autoSync":false,"intervalMinutes":30,"autoSync":false})", kDefaults},
      {R"({"autoSync":false,"intervalMinutes":30} x)", kDefaults},
      {R"({"autoSync":false,"intervalMinutes":30}{})", kDefaults},
      {R"([false,30,null])", kDefaults},
      {"{\"autoSync\":false,\"intervalMinutes\":30,\"timezone\":\"\xff\"}", kDefaults},
      {"", kDefaults},
      {std::string(R"({"autoSync":false,"intervalMinutes":30})") + '\0' + "garbage", kDefaults},
      {"\xEF\xBB\xBF{\"autoSync\":false,\"intervalMinutes\":30}", kDefaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TempHome home;
    write_file(home.data_dir() / "desktop-settings.json", c.content);
    EXPECT_EQ(load_settings(), c.expected);
  }
}

TEST(Settings, UnreadableFileOrNoHomeGivesDefaults) {
  TempHome home;
  std::filesystem::create_directories(home.data_dir() / "desktop-settings.json");
  EXPECT_EQ(load_settings(), kDefaults);
  ::unsetenv("HOME");
  EXPECT_EQ(load_settings(), kDefaults);
  EXPECT_EQ(save_settings(kDefaults).error(), "no HOME");
}

TEST(Settings, ReadingCreatesOnlyTheDataDirectory) {
  TempHome home;
  EXPECT_EQ(load_settings(), kDefaults);
  EXPECT_TRUE(std::filesystem::is_directory(home.data_dir()));
  EXPECT_TRUE(std::filesystem::is_empty(home.data_dir()));
}

TEST(Settings, SavedFileHasTheExactLayoutAndReadsBack) {
  TempHome home;
  const SyncSettings saved{false, 60, "America/New_York \"quoted\""};
  ASSERT_TRUE(save_settings(saved));
  EXPECT_EQ(read_file(home.data_dir() / "desktop-settings.json"),
            "{\n  \"autoSync\": false,\n  \"intervalMinutes\": 60,\n"
            "  \"timezone\": \"America/New_York \\\"quoted\\\"\"\n}");
  EXPECT_EQ(load_settings(), saved);

  ASSERT_TRUE(save_settings({true, 0, std::nullopt}));
  EXPECT_EQ(read_file(home.data_dir() / "desktop-settings.json"),
            "{\n  \"autoSync\": true,\n  \"intervalMinutes\": 0,\n  \"timezone\": null\n}");
  // Nothing but the file itself is left behind by the atomic replace.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.data_dir()), {}), 1);
}

TEST(Settings, RewriteKeepsTheFilesPermissions) {
  TempHome home;
  const auto path = home.data_dir() / "desktop-settings.json";
  write_file(path, "{}");
  std::filesystem::permissions(path, std::filesystem::perms(0640));
  ASSERT_TRUE(save_settings(kDefaults));
  EXPECT_EQ(file_mode(path), 0640u);
}

TEST(Settings, EachProfileHasItsOwnFile) {
  TempHome home;
  ASSERT_TRUE(save_settings({false, 5, std::nullopt}));
  ::setenv("VARNEL_CONVEX_URL", "http://127.0.0.1:1", 1);
  EXPECT_EQ(load_settings(), kDefaults);
  ASSERT_TRUE(save_settings({true, 7, "UTC"}));
  EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "desktop-settings-dev.json"));
  ::unsetenv("VARNEL_CONVEX_URL");
  EXPECT_EQ(load_settings(), (SyncSettings{false, 5, std::nullopt}));
}

TEST(Settings, WriteFailuresAreReported) {
  TempHome home;
  std::filesystem::create_directories(home.data_dir() / "desktop-settings.json" / "x");
  EXPECT_EQ(save_settings(kDefaults).error(), "Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "desktop-settings.json" / "x"));

  write_file(home.data_dir(), "");  // a file where the folder should be
  std::filesystem::remove_all(home.data_dir());
  write_file(home.data_dir(), "not a folder");
  EXPECT_EQ(save_settings(kDefaults).error(), "File exists (os error 17)");
}

}  // namespace
}  // namespace brindlewick
