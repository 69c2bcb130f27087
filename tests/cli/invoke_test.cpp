// Drives the real executable, as a user or a script would.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_home.h"
#include "sync/process.h"

namespace brindlewick {
namespace {

using testing::TempHome;

// Exit status and both streams are kept apart because the tests expect the answer on stdout and
// usage errors or title changes on stderr.
struct Outcome {
  int status;
  std::string out, err;
};

Outcome invoke(std::vector<std::string> args) {
  args.insert(args.begin(), "invoke");
  auto ran = run_process(BRINDLEWICK_BIN, args, std::chrono::seconds(30));
  EXPECT_TRUE(ran) << ran.error();
  return {ran->exit_code, ran->out, ran->err};
}

TEST(Invoke, PrintsTheAnswerAndExitsByOutcome) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{"get_settings"}, 0, "{\"autoSync\":true,\"intervalMinutes\":15,\"timezone\":null}\n", ""},
      {{"set_settings", "{}"}, 1,
       "\"invalid args `settings` for command `set_settings`: command set_settings missing "
       "required key settings\"\n",
       ""},
      {{"get_setting"}, 1, "\"Command get_setting not found\"\n", ""},
      {{"set_settings", R"({"settings":{"autoSync":false,"intervalMinutes":30}})"}, 0, "null\n",
       ""},
      {{"quit"}, 0, "null\n", "exit: 0\n"},
      {{"get_collector_config"}, 1,
       "\"could not read ~/.varnel/config.json: No such file or directory (os error 2)\"\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    TempHome home;
    const Outcome r = invoke(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Status 2 with an empty stdout lets a script tell a malformed call from a command that ran and
// failed with 1. The inputs are no command, broken JSON, JSON that is not an object, and one
// argument too many.
TEST(Invoke, MalformedCommandLinesAreUsageErrors) {
  TempHome home;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"get_settings", "{not json"}, {"get_settings", "[]"}, {"a", "{}", "extra"}}) {
    const Outcome r = invoke(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
  }
}

TEST(Invoke, WaitsForAsynchronousCommands) {
  TempHome home;
  // The real binary looks beside itself; a missing collector is an answer too.
  const Outcome r = invoke({"get_stats"});
  if (r.status == 0) {
    EXPECT_EQ(r.out.front(), '"') << "statistics come back as one JSON string";
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\"failed to run collector: No such file or directory (os error 2)\"\n");
  }
}

}  // namespace
}  // namespace brindlewick
