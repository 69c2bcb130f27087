#include "shell/gtk/launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace brindlewick {
namespace {

class FindOnPath : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("find-on-path-" + std::to_string(::getpid()) + "-" +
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

}  // namespace
}  // namespace brindlewick
