/*
 * Checks how the device's session record is kept between runs. load_device_auth returns a complete
 * record or nullopt without a reason, while save_device_auth and clear_device_auth report failures
 * as text. The environment at the time of each call decides which profile's file they use, so
 * changing VARNEL_WEB_BASE between calls moves all three to another file.
 */
#include "state/device_auth.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_home.h"

namespace brindlewick {
namespace {

using testing::file_mode;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

TEST(DeviceAuth, ReaderAcceptsOnlyACompleteRecord) {
  struct Case {
    std::string content;
    std::optional<DeviceAuth> expected;
  };
  const DeviceAuth a{"sess", "tok", 1700000000};
  // The expiry must be written as a whole, non-negative number: 1.7e9 and 1700000000.0 have the
  // right value but are floating point in JSON. Unknown keys are ignored, but a repeated one
  // spoils the record. In the last case c3 opens a two-byte UTF-8 character that the quote cuts
  // short.
  const Case cases[] = {
      {R"({"sessionId":"sess","token":"tok","exp":1700000000})", a},
      {R"( {"exp":1700000000,"token":"tok","sessionId":"sess","extra":{"x":1}} )", a},
      // Long expired still counts: expiry is the caller's business.
      {R"({"sessionId":"s","token":"t","exp":0})", DeviceAuth{"s", "t", 0}},
      {R"({"sessionId":"sess","token":"tok","exp":1.7e9})", std::nullopt},
      {R"({"sessionId":"sess","token":"tok","exp":1700000000.0})", std::nullopt},
      {R"({"sessionId":"sess","token":"tok","exp":"1700000000"})", std::nullopt},
      {R"({"sessionId":"sess","token":"tok","exp":-1})", std::nullopt},
      {R"({"sessionId":"sess","token":"tok"})", std::nullopt},
      {R"({"sessionId":"sess","token":null,"exp":1})", std::nullopt},
      {R"({"sessionId":"a","sessionId":"b","token":"t","exp":1})", std::nullopt},
      {R"(["sess","tok",1700000000])", std::nullopt},
      {R"({"sessionId":"sess","token":"tok","exp":1700000000)", std::nullopt},
      {"{\"sessionId\":\"s\xc3\",\"token\":\"t\",\"exp\":1}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TempHome home;
    write_file(home.data_dir() / "desktop.json", c.content);
    EXPECT_EQ(load_device_auth(), c.expected);
  }
}

TEST(DeviceAuth, SavedFileIsCompactOrderedAndOwnerOnly) {
  TempHome home;
  const auto path = home.data_dir() / "desktop.json";
  write_file(path, "old");
  // The old file is readable by others, so saving has to narrow its mode as well as replace its
  // content.
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  // The expiry is the largest unsigned 64-bit number, which a signed integer or a double could not
  // hold exactly.
  const DeviceAuth auth{"se\"ss", "t/k+%2B", 18446744073709551615ull};
  ASSERT_TRUE(save_device_auth(auth));
  EXPECT_EQ(read_file(path), R"({"sessionId":"se\"ss","token":"t/k+%2B","exp":18446744073709551615})");
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(load_device_auth(), auth);
}

TEST(DeviceAuth, ClearTouchesOnlyTheCurrentProfile) {
  TempHome home;
  ASSERT_TRUE(save_device_auth({"prod", "t", 1}));
  ::setenv("VARNEL_WEB_BASE", "http://127.0.0.1:9", 1);
  ASSERT_TRUE(save_device_auth({"dev", "t", 1}));
  ASSERT_TRUE(clear_device_auth());
  // The dev record is gone; that the other profile's file survived shows only after the variable
  // is unset.
  EXPECT_EQ(load_device_auth(), std::nullopt);
  EXPECT_TRUE(clear_device_auth()) << "no file is success";
  ::unsetenv("VARNEL_WEB_BASE");
  EXPECT_EQ(load_device_auth(), (DeviceAuth{"prod", "t", 1}));
}

TEST(DeviceAuth, FailuresAreReported) {
  TempHome home;
  // The entry x keeps this directory from being empty, so even a call that removes empty
  // directories could not clear it away.
  std::filesystem::create_directories(home.data_dir() / "desktop.json" / "x");
  EXPECT_EQ(clear_device_auth().error(), "Is a directory (os error 21)");
  EXPECT_EQ(save_device_auth({"s", "t", 1}).error(), "Is a directory (os error 21)");
  EXPECT_EQ(load_device_auth(), std::nullopt);
  ::unsetenv("HOME");
  EXPECT_EQ(load_device_auth(), std::nullopt);
  EXPECT_EQ(save_device_auth({"s", "t", 1}).error(), "no HOME");
  EXPECT_EQ(clear_device_auth().error(), "no HOME");
}

}  // namespace
}  // namespace brindlewick
