#include "shell/gtk/launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace brindlewick {
namespace {

class FindOnPath : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("find-on-path-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    for (const char* dir : {"a", "b", "c"}) std::filesystem::create_directories(root_ / dir);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path file(const std::string& relative, mode_t mode) {
    const auto path = root_ / relative;
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::string dir(const char* name) const { return (root_ / name).string(); }

  std::filesystem::path root_;
};

TEST_F(FindOnPath, FirstExecutableFileWins) {
  file("a/xdg-open", 0644);  // not executable: skipped
  std::filesystem::create_directories(root_ / "b" / "xdg-open");  // a directory: skipped
  const auto wanted = file("c/xdg-open", 0755);
  EXPECT_EQ(find_on_path("xdg-open", dir("a") + ":" + dir("b") + ":" + dir("c")), wanted);
  EXPECT_EQ(find_on_path("xdg-open", dir("c") + ":" + dir("a")), wanted);
}

TEST_F(FindOnPath, EmptyEntriesAreNotTheCurrentDirectory) {
  file("a/xdg-open", 0755);
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(root_ / "a");
  const auto found = find_on_path("xdg-open", ":" + dir("b") + "::");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(found, std::nullopt);
  EXPECT_EQ(find_on_path("xdg-open", ""), std::nullopt);
  EXPECT_EQ(find_on_path("xdg-open", dir("b")), std::nullopt);
}

// A fake xdg-open on PATH records its arguments; an address that it would
// take for an option never reaches it.
using OpenWithDefaultHandler = FindOnPath;
TEST_F(OpenWithDefaultHandler, OpenerGetsOnlyWhatCannotPassForAnOption) {
  const auto record = root_ / "opened";
  std::ofstream(root_ / "a" / "xdg-open")
      << "#!/bin/sh\nprintf '%s|%s|%s|%s\\n' \"$#\" \"$1\" \"${BRINDLEWICK_TEST_SWITCH-unset}\" "
         "\"$BRINDLEWICK_TEST_SWITCH_NOT\" >> '"
      << record.string() << "'\n";
  ::chmod((root_ / "a" / "xdg-open").c_str(), 0755);
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (dir("a") + ":/usr/bin:/bin").c_str(), 1);
  // The app's own toolkit switches stay out of the browser's environment.
  ::setenv("BRINDLEWICK_TEST_SWITCH", "1", 1);
  ::setenv("BRINDLEWICK_TEST_SWITCH_NOT", "kept", 1);
  keep_from_url_opener("BRINDLEWICK_TEST_SWITCH");

  struct Case {
    const char* url;
    bool opens;
  };
  const Case cases[] = {
      {"-h", false},
      {"--help", false},
      {"", false},
      {"https://example.com/a?b=-c", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_with_default_handler(c.url).has_value(), c.opens) << c.url;
  }
  std::string seen;
  for (int i = 0; i < 100 && seen.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::stringstream text;
    text << std::ifstream(record).rdbuf();
    seen = text.str();
  }
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(seen, "1|https://example.com/a?b=-c|unset|kept\n");
}

}  // namespace
}  // namespace brindlewick
