#include "base/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "commands/app_context.h"
#include "state/autostart.h"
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

// Sets a file's modification time `age` into the past.
void age_file(const fs::path& path, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  const struct timespec times[2] = {{s, 0}, {s, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Earlier versions named the temporary after the pid and a counter from 0,
// so a pid seen again after a crash found its name taken.
TEST(WriteFileAtomic, SavesWhereTemporariesOfARecycledPidAreLeft) {
  TempHome home;
  const fs::path file = home.path() / "config.json";
  for (int n = 0; n < 100; ++n) {
    write_file(home.path() / (".config.json.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n)),
               "{\"token\":\"old\"}");
  }
  ASSERT_TRUE(write_file_atomic(file, "new", FileMode::kPrivate));
  EXPECT_EQ(testing::read_file(file), "new");
}

TEST(CreateTempFile, NamesAreUnpredictableAndAClashDrawsAnother) {
  const std::string a = random_temp_suffix(), b = random_temp_suffix();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{16}"))) << a;
  EXPECT_NE(a, b);

  TempHome home;
  write_file(home.path() / ".f.tmp-taken", "someone else's");
  std::vector<std::string> drawn;
  auto from = [&](std::vector<std::string> names) {
    return [&drawn, names, i = std::size_t{0}]() mutable {
      drawn.push_back(names[std::min(i++, names.size() - 1)]);
      return drawn.back();
    };
  };
  auto created = create_temp_file(home.path(), ".f.tmp-", 0600, from({"taken", "taken", "free"}));
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->path, home.path() / ".f.tmp-free");
  EXPECT_EQ(drawn.size(), 3u);
  EXPECT_EQ(testing::read_file(home.path() / ".f.tmp-taken"), "someone else's");
  EXPECT_EQ(testing::file_mode(created->path), 0600u);

  // A name that stays taken is not chance: the clash is the answer, in time.
  drawn.clear();
  auto stuck = create_temp_file(home.path(), ".f.tmp-", 0600, from({"taken"}));
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error(), "File exists (os error 17)");
  EXPECT_EQ(drawn.size(), 100u);
}

TEST(RemoveStaleTemporaries, OnlyOldTemporariesOfThatFile) {
  TempHome home;
  const fs::path dir = home.path();
  const fs::path file = dir / "config.json";
  const auto hour = std::chrono::hours(1);
  struct Entry {
    std::string name;
    std::chrono::seconds age;
    bool removed;
  };
  const Entry entries[] = {
      {".config.json.tmp-0123456789abcdef", hour, true},
      {".config.json.tmp-4242-0", hour, true},  // an earlier version's name
      {".config.json.tmp-fedcba9876543210", std::chrono::seconds(0), false},  // a save under way
      {".config.json.tmp-0000000000000001", kStaleTemporaryAge - std::chrono::seconds(60), false},
      {"config.json", hour, false},
      {".config.json.tmp-", hour, false},
      {".config.json.tmpx", hour, false},
      {"config.json.tmp-1-0", hour, false},
      {".desktop.json.tmp-1-0", hour, false},  // another file's
  };
  for (const auto& e : entries) {
    write_file(dir / e.name, "x");
    age_file(dir / e.name, e.age);
  }
  fs::create_directory(dir / ".config.json.tmp-folder");
  age_file(dir / ".config.json.tmp-folder", hour);
  fs::create_symlink(dir / "config.json", dir / ".config.json.tmp-link");
  age_file(dir / ".config.json.tmp-link", hour);

  remove_stale_temporaries(file);
  for (const auto& e : entries) EXPECT_EQ(!fs::exists(dir / e.name), e.removed) << e.name;
  EXPECT_TRUE(fs::is_directory(dir / ".config.json.tmp-folder"));
  EXPECT_TRUE(fs::is_symlink(dir / ".config.json.tmp-link"));

  remove_stale_temporaries(file, std::chrono::seconds(0));
  EXPECT_FALSE(fs::exists(dir / ".config.json.tmp-fedcba9876543210"));
  remove_stale_temporaries(dir / "missing-folder" / "x");  // nothing to do, no error
}

// What a save killed before its rename leaves beside each of the app's files
// is gone once the app starts again.
TEST(RemoveStaleTemporaries, TheAppsStartSweepsBesideEveryFileItWrites) {
  TempHome home;
  const auto entry = autostart_file_path();
  ASSERT_TRUE(entry);
  std::vector<fs::path> left;
  for (const fs::path& file : {home.data_dir() / "desktop.json", home.data_dir() / "desktop-settings.json",
                               home.data_dir() / "config.json", *entry}) {
    left.push_back(file.parent_path() / (temp_prefix(file) + "1234-0"));
    write_file(left.back(), R"({"sessionId":"s","token":"t","exp":1})");
    age_file(left.back(), std::chrono::hours(1));
  }
  const fs::path unrelated = home.data_dir() / ".state.json.tmp-1234-0";
  write_file(unrelated, "{}");
  age_file(unrelated, std::chrono::hours(1));
  remove_stale_save_temporaries();
  for (const auto& path : left) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(unrelated));
}

}  // namespace
}  // namespace brindlewick
