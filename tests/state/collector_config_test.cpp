#include "state/collector_config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_home.h"

namespace brindlewick {
namespace {

using namespace std::string_literals;

using testing::file_mode;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

constexpr const char* kPanelDefault =
    R"({"endpoint":"","sources":[{"name":"Claude Code","tool":"claude_code","dir":"~/.claude","token":""},)"
    R"({"name":"Codex","tool":"codex","dir":"~/.codex","token":""}]})";

TEST(CollectorConfig, WritesSortedIndentedWithFinalLineFeed) {
  TempHome home;
  std::filesystem::create_directories(home.data_dir());
  ASSERT_TRUE(set_collector_config(kPanelDefault));
  const std::string expected = R"({
  "endpoint": "",
  "sources": [
    {
      "dir": "~/.claude",
      "name": "Claude Code",
      "token": "",
      "tool": "claude_code"
    },
    {
      "dir": "~/.codex",
      "name": "Codex",
      "token": "",
      "tool": "codex"
    }
  ]
}
)";
  const auto path = home.data_dir() / "config.json";
  EXPECT_EQ(read_file(path), expected);
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(get_collector_config().value(), expected);
  ASSERT_TRUE(set_collector_config(kPanelDefault));
  EXPECT_EQ(read_file(path), expected) << "saving twice gives the same bytes";
}

TEST(CollectorConfig, RendersAnyContentAroundTheSourcesArray) {
  struct Case {
    std::string input, file;
  };
  const Case cases[] = {
      {R"({"sources":[]})", "{\n  \"sources\": []\n}\n"},
      {R"({"z":{},"sources":[],"b":1,"a":0.1,"Ä":"é\u0001"})",
       "{\n  \"a\": 0.1,\n  \"b\": 1,\n  \"sources\": [],\n  \"z\": {},\n"
       "  \"\xc3\x84\": \"\xc3\xa9\\u0001\"\n}\n"},
      // A repeated key: the later value counts.
      {R"({"sources":"x","sources":[{"tool":"codex","a":2}]})",
       "{\n  \"sources\": [\n    {\n      \"a\": 2,\n      \"tool\": \"codex\"\n    }\n  ]\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(render_collector_config(c.input).value(), c.file);
  }
}

TEST(CollectorConfig, RefusesWithoutTouchingTheFile) {
  struct Case {
    std::string input, error;
  };
  const Case cases[] = {
      {"[]", "config must have a `sources` array"},
      {R"({"sources":{}})", "config must have a `sources` array"},
      {R"({"sources":"~/.claude"})", "config must have a `sources` array"},
      {R"({"endpoint":""})", "config must have a `sources` array"},
      // A tool the collector cannot read would count nothing without a word.
      {R"({"sources":[{"tool":"codex"},{"tool":"cursor","dir":"~/.cursor"}]})",
       R"(source 2 names unknown tool "cursor"; the tools known are "claude_code", "codex", "gemini_cli", "qwen_code", "opencode", "kimi_cli" and "droid")"},
      {R"({"sources":[{"name":"Work","dir":"~/.claude"}]})",
       R"(source 1 names no tool; the tools known are "claude_code", "codex", "gemini_cli", "qwen_code", "opencode", "kimi_cli" and "droid")"},
      {R"({"sources":[3]})",
       R"(source 1 names no tool; the tools known are "claude_code", "codex", "gemini_cli", "qwen_code", "opencode", "kimi_cli" and "droid")"},
      {R"({"sources":[)",
       "invalid JSON: syntax error while parsing value - unexpected end of input; expected '[', "
       "'{', or a literal at line 1 column 12"},
      {"{\n  \"sources\": [] }x",
       "invalid JSON: syntax error while parsing value - invalid literal; expected end of input at "
       "line 2 column 18"},
      // The text around the fault may be a token: it is not quoted back.
      {R"({"sources":[{"token":"sk-secret)",
       "invalid JSON: syntax error while parsing value - invalid string: missing closing quote at "
       "line 1 column 31"},
      // Nor when the token holds the very quote that ends the parser's quotation.
      {R"({"sources":[{"token":"sk-a'; b-secret)",
       "invalid JSON: syntax error while parsing value - invalid string: missing closing quote at "
       "line 1 column 37"},
      // What the parser would accept or cannot bear, refused before parsing.
      {"{\"sources\":[]}\0 not json at all"s, "invalid JSON: a NUL byte at line 1 column 15"},
      {"{\"sources\":[\"a\0b\"]}"s, "invalid JSON: a NUL byte at line 1 column 15"},
      {"\xEF\xBB\xBF{\"sources\":[]}", "invalid JSON: a byte-order mark at line 1 column 1"},
      {R"({"sources":[],"x":1e400})", "invalid JSON: a number out of range at line 1 column 19"},
      {R"({"sources":[],"x":-1e400})", "invalid JSON: a number out of range at line 1 column 19"},
      {"{\"sources\":[" + std::string(20000, '[') + std::string(20000, ']') + "]}",
       "invalid JSON: nested deeper than 64 levels at line 1 column 75"},
      {"{\"sources\":[\"" + std::string(1u << 20, 'a') + "\"]}", "invalid JSON: larger than 1 MiB"},
  };
  TempHome home;
  write_file(home.data_dir() / "config.json", "keep me");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(set_collector_config(c.input).error(), c.error);
  }
  EXPECT_EQ(read_file(home.data_dir() / "config.json"), "keep me");
}

TEST(CollectorConfig, HomeAndFileSystemFailures) {
  TempHome home;
  EXPECT_EQ(get_collector_config().error(),
            "could not read ~/.varnel/config.json: No such file or directory (os error 2)");
  // The data directory is not made here.
  EXPECT_EQ(set_collector_config(R"({"sources":[]})").error(), "No such file or directory (os error 2)");

  write_file(home.data_dir() / "config.json", "not json \xfe");
  EXPECT_EQ(get_collector_config().error(), "could not read ~/.varnel/config.json: stream did not contain valid UTF-8");
  write_file(home.data_dir() / "config.json", "");
  EXPECT_EQ(get_collector_config().value(), "") << "returned unparsed";

  ::unsetenv("HOME");
  EXPECT_EQ(get_collector_config().error(), "no HOME");
  EXPECT_EQ(set_collector_config(R"({"sources":[]})").error(), "no HOME");
  // Content checks come first.
  EXPECT_EQ(set_collector_config("[]").error(), "config must have a `sources` array");
}

}  // namespace
}  // namespace brindlewick
