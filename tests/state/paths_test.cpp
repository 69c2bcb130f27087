/*
 * Checks which service addresses and state files the environment selects. runtime_config takes
 * each address from its variable or the built-in value, and names the profile "dev" as soon as one
 * variable counts as set. The path functions combine HOME with that profile and return a path or
 * an error text. Those for credentials and settings also create the data directory, while the
 * collector's two only name their files.
 */
#include "state/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "build_config.h"
#include "support/temp_home.h"

namespace brindlewick {
namespace {

using testing::TempHome;

TEST(Paths, ProfileAndEndpointsFollowTheEnvironment) {
  struct Case {
    const char* web;     // nullptr: unset
    const char* convex;  // nullptr: unset
    std::string profile, webBase, convexUrl, auth_file, settings_file;
  };
  const std::string web = BRINDLEWICK_BUILTIN_WEB_BASE, cvx = BRINDLEWICK_BUILTIN_CONVEX_URL;
  // Set but empty still counts as set: the web address is then empty, not the built-in one, and
  // the profile is dev. A final slash is kept as given.
  const Case cases[] = {
      {nullptr, nullptr, "prod", web, cvx, "desktop.json", "desktop-settings.json"},
      {nullptr, "http://127.0.0.1:3210", "dev", web, "http://127.0.0.1:3210", "desktop-dev.json",
       "desktop-settings-dev.json"},
      {"", nullptr, "dev", "", cvx, "desktop-dev.json", "desktop-settings-dev.json"},
      {"http://localhost:3000/", nullptr, "dev", "http://localhost:3000/", cvx, "desktop-dev.json",
       "desktop-settings-dev.json"},
      // Bytes that are not UTF-8 count as not set at all.
      {"http://x\xff", nullptr, "prod", web, cvx, "desktop.json", "desktop-settings.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.web ? c.web : "(unset)");
    // Each case relies on a new home starting with both variables unset; the third expects the
    // built-in convex address although the second case had set one.
    TempHome home;
    if (c.web) ::setenv("VARNEL_WEB_BASE", c.web, 1);
    if (c.convex) ::setenv("VARNEL_CONVEX_URL", c.convex, 1);
    EXPECT_EQ(to_compact(to_json(runtime_config())),
              to_compact(Json{{"webBase", c.webBase}, {"convexUrl", c.convexUrl}, {"profile", c.profile}}));
    EXPECT_EQ(auth_file_path().value(), home.data_dir() / c.auth_file);
    EXPECT_EQ(settings_file_path().value(), home.data_dir() / c.settings_file);
    // Both profiles share the collector's files.
    EXPECT_EQ(collector_config_path().value(), home.data_dir() / "config.json");
    EXPECT_EQ(sync_state_path().value(), home.data_dir() / "state.json");
  }
}

TEST(Paths, RuntimeConfigSerialisesCompactInOrder) {
  TempHome home;
  ::setenv("VARNEL_WEB_BASE", "a\"b", 1);
  // The built-in address is pasted into the expected JSON unescaped, so this holds only while it
  // contains nothing that needs escaping.
  EXPECT_EQ(to_compact(to_json(runtime_config())), std::string(R"({"webBase":"a\"b","convexUrl":")") +
                                                       BRINDLEWICK_BUILTIN_CONVEX_URL + R"(","profile":"dev"})");
}

TEST(Paths, OnlyCredentialAndSettingsPathsCreateTheDataDirectory) {
  TempHome home;
  ASSERT_TRUE(collector_config_path());
  ASSERT_TRUE(sync_state_path());
  // This has to come before settings_file_path, which creates the directory.
  EXPECT_FALSE(std::filesystem::exists(home.data_dir()));
  ASSERT_TRUE(settings_file_path());
  EXPECT_TRUE(std::filesystem::is_directory(home.data_dir()));
}

TEST(Paths, WithoutAHomeEveryPathFails) {
  // Unset, empty and not UTF-8 all count as no home. The cast gives the list a single element
  // type, which a bare nullptr would prevent.
  for (const char* value : {static_cast<const char*>(nullptr), "", "/tmp/\xfe"}) {
    TempHome home;
    if (value) {
      ::setenv("HOME", value, 1);
    } else {
      ::unsetenv("HOME");
    }
    EXPECT_EQ(auth_file_path().error(), "no HOME");
    EXPECT_EQ(settings_file_path().error(), "no HOME");
    EXPECT_EQ(collector_config_path().error(), "no HOME");
    EXPECT_FALSE(sync_state_path().has_value());
    // The profile depends on the two address variables and not on the home.
    EXPECT_EQ(runtime_config().profile, "prod");
  }
}

TEST(Paths, DataDirectoryThatCannotBeMadeGivesTheOsError) {
  TempHome home;
  std::ofstream(home.data_dir()) << "a plain file where the folder should be";
  EXPECT_EQ(auth_file_path().error(), "File exists (os error 17)");
  EXPECT_EQ(settings_file_path().error(), "File exists (os error 17)");

  ::setenv("HOME", (home.data_dir() / "below-a-file").c_str(), 1);
  // Now the home itself lies below a plain file, so the system fails on the way there instead of
  // at the last name.
  EXPECT_EQ(auth_file_path().error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace brindlewick
