#include "sync/collector.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "support/temp_home.h"

namespace brindlewick {
namespace {

using testing::TempHome;
using testing::write_script;
namespace fs = std::filesystem;

CollectorRunner fake_at(const fs::path& program, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return CollectorRunner{[program]() -> Result<fs::path> { return program; }, limit};
}

TEST(Collector, OutcomeFollowsTheExitStatus) {
  struct Case {
    std::string script;
    Result<std::string> expected;
  };
  const Case cases[] = {
      {R"(printf '{"today":{"tokens":5}}'; echo noise >&2)", R"({"today":{"tokens":5}})"},
      {"exit 0", ""},
      {"echo out; exit 1", fail("")},
      {"printf 'upload failed: HTTP 401\\n' >&2; exit 3", fail("upload failed: HTTP 401\n")},
      {"echo dying >&2; kill -9 $$", fail("dying\n")},
      // Bytes that are not UTF-8 become U+FFFD instead of failing the call.
      {R"(printf 'a\377b')",
       "a\xEF\xBF\xBD"
       "b"},
      {R"(printf '\376' >&2; exit 2)", fail("\xEF\xBF\xBD")},
      // Exactly one argument, and standard input is the null device.
      {R"(test $# -eq 1 && test "$1" = sync && cat && echo ok)", "ok\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    TempHome home;
    write_script(home.path() / "varnel", c.script);
    EXPECT_EQ(fake_at(home.path() / "varnel").run("sync"), c.expected);
  }
}

TEST(Collector, StartFailuresNameTheOsError) {
  TempHome home;
  EXPECT_EQ(fake_at(home.path() / "varnel").run("stats").error(),
            "failed to run collector: No such file or directory (os error 2)");
  testing::write_file(home.path() / "varnel", "#!/bin/sh\n");  // not executable
  EXPECT_EQ(fake_at(home.path() / "varnel").run("stats").error(),
            "failed to run collector: Permission denied (os error 13)");
  const CollectorRunner lost{[]() -> Result<fs::path> { return fail("cannot locate app executable: x"); }};
  EXPECT_EQ(lost.run("stats").error(), "cannot locate app executable: x");
}

TEST(Collector, DrainsBothPipesTogether) {
  TempHome home;
  // Far more than a pipe buffer on each stream, interleaved: reading one pipe
  // to the end before the other would deadlock.
  write_script(home.path() / "varnel",
               "i=0; while [ $i -lt 2000 ]; do "
               "echo 0123456789012345678901234567890123456789012345678901234567890123456789; "
               "echo 0123456789012345678901234567890123456789012345678901234567890123456789 >&2; "
               "i=$((i+1)); done");
  auto out = fake_at(home.path() / "varnel", std::chrono::seconds(20)).run("stats");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 2000u * 71);
}

TEST(Collector, AHungToolIsKilledWithItsChildren) {
  TempHome home;
  const auto pidfile = home.path() / "grandchild.pid";
  write_script(home.path() / "varnel", "sleep 300 & echo $! > " + pidfile.string() + "; wait");
  const auto start = std::chrono::steady_clock::now();
  auto out = fake_at(home.path() / "varnel", std::chrono::seconds(1)).run("sync");
  EXPECT_EQ(out.error(), "collector timed out after 1 s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  const pid_t grandchild = std::stoi(testing::read_file(pidfile));
  // Killed as a group: the grandchild is gone too (or a zombie about to be reaped).
  for (int i = 0; i < 100 && ::kill(grandchild, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (testing::read_file("/proc/" + std::to_string(grandchild) + "/stat").find(") Z") != std::string::npos) {
      break;
    }
  }
  const std::string stat = testing::read_file("/proc/" + std::to_string(grandchild) + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << stat;
}

TEST(Collector, ClosedPipesDoNotEndTheWaitEarlyNorHangIt) {
  TempHome home;
  write_script(home.path() / "varnel", "exec >&- 2>&-; sleep 300");
  EXPECT_EQ(fake_at(home.path() / "varnel", std::chrono::seconds(1)).run("sync").error(),
            "collector timed out after 1 s");
  write_script(home.path() / "varnel", "echo done; exec >&- 2>&-; sleep 0.2; exit 4");
  EXPECT_EQ(fake_at(home.path() / "varnel").run("sync").error(), "");
}

TEST(Collector, DefaultLocationIsBesideTheExecutable) {
  const auto path = collector_beside_executable();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "varnel");
  EXPECT_EQ(path->parent_path(), fs::canonical("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace brindlewick
