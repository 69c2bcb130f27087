#include "state/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "state/collector_config.h"
#include "state/device_auth.h"
#include "state/settings.h"
#include "support/temp_home.h"

namespace brindlewick {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;
using testing::write_file;

// What may sit where one of our files belongs. None of these may block or
// be read without bound; a FIFO that nobody writes would hang the reader.
TEST(ReadTextFile, ReadsOnlyBoundedRegularFiles) {
  TempHome home;
  const fs::path dir = home.path();
  write_file(dir / "plain", "{}");
  fs::create_symlink(dir / "plain", dir / "link-to-plain");
  fs::create_symlink("/dev/zero", dir / "link-to-zero");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  write_file(dir / "just-fits", std::string(kMaxTextFile, ' '));
  write_file(dir / "too-big", std::string(kMaxTextFile + 1, ' '));
  fs::create_directory(dir / "folder");

  struct Case {
    const char* name;
    const char* error;  // empty: read
  };
  const Case cases[] = {
      {"plain", ""},
      {"link-to-plain", ""},
      {"just-fits", ""},
      {"link-to-zero", "not a regular file"},
      {"fifo", "not a regular file"},
      {"folder", "not a regular file"},
      {"too-big", "larger than 1 MiB"},
      {"missing", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = read_text_file(dir / c.name);
    if (*c.error == '\0') {
      EXPECT_TRUE(text.has_value()) << text.error();
    } else {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error(), c.error);
    }
  }
}

// The app's readers: lenient ones see such a file as absent, the collector
// configuration's reader says why it cannot show it.
TEST(ReadTextFile, TheAppsReadersTreatOddFilesAsAbsentOrSayWhy) {
  TempHome home;
  const fs::path dir = home.data_dir();
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "desktop-settings.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "desktop.json");
  ASSERT_EQ(::mkfifo((dir / "config.json").c_str(), 0600), 0);
  EXPECT_EQ(load_settings(), SyncSettings{});
  EXPECT_FALSE(load_device_auth().has_value());
  auto config = get_collector_config();
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error(), "could not read ~/.varnel/config.json: not a regular file");
}

}  // namespace
}  // namespace brindlewick
