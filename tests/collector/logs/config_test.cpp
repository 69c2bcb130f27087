#include "varnel/logs/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "state/tools.h"
#include "support/temp_home.h"
#include "varnel/logs/reader.h"

namespace varnel {
namespace {

using brindlewick::testing::TempHome;
namespace fs = std::filesystem;

TEST(Config, ReadsSourcesAndFallsBackToTheDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    std::string endpoint;
    std::vector<std::string> sources;  // "name|tool|root relative to home or absolute|token"
    std::optional<std::string> timezone;
    std::size_t warnings;
  };
  const std::vector<std::string> defaults = {"Claude Code|claude_code|.claude|", "Codex|codex|.codex|"};
  const Case cases[] = {
      {"no file", std::nullopt, "", defaults, std::nullopt, 0},
      {"the panel's layout",
       R"({"endpoint": "https://ingest.example/v1", "sources": [
            {"dir": "~/.claude", "name": "Work", "token": "t1", "tool": "claude_code"},
            {"dir": "~", "name": "", "token": "", "tool": "codex"},
            {"dir": "/srv/logs/codex", "name": "Server", "token": "t3", "tool": "codex"}]})",
       "https://ingest.example/v1",
       {"Work|claude_code|.claude|t1", "|codex||", "Server|codex|/srv/logs/codex|t3"},
       std::nullopt,
       0},
      {"a timezone, an empty one, a member of the wrong type",
       R"({"timezone":"Asia/Tokyo","sources":[{"name":"X","tool":"gemini_cli","dir":"~/.gemini"},
            {"name":7,"tool":"codex","dir":"~/c","token":null}, 3]})",
       "",
       {"X|gemini_cli|.gemini|", "|codex|c|"},
       "Asia/Tokyo",
       1},
      {"an empty source list counts nothing", R"({"sources":[], "timezone": ""})", "", {}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    if (c.file) brindlewick::testing::write_file(home.data_dir() / "config.json", *c.file);
    Diagnostics diag;
    const auto loaded = load_config(home.path(), diag);
    ASSERT_TRUE(loaded) << loaded.error();
    const Config& config = *loaded;
    EXPECT_EQ(config.endpoint, c.endpoint);
    EXPECT_EQ(config.timezone, c.timezone);
    EXPECT_EQ(diag.warnings.size(), c.warnings);
    std::vector<std::string> got;
    for (const auto& s : config.sources) {
      std::string root = s.root.string();
      if (root.starts_with(home.path().string())) root = fs::path(root).lexically_relative(home.path()).string();
      if (root == ".") root = "";
      got.push_back(s.name + "|" + s.tool + "|" + root + "|" + s.token);
    }
    EXPECT_EQ(got, c.sources);
  }
}

// The app refuses a tool before it writes the file, by its own list.
TEST(Config, TheAppKnowsTheToolsTheCollectorReads) {
  std::vector<std::string_view> readers, app(brindlewick::kCollectedTools.begin(), brindlewick::kCollectedTools.end());
  for (const Assistant* a : assistants()) readers.push_back(a->tool);
  EXPECT_EQ(app, readers);
}

TEST(Config, AFileThatCannotBeReadIsAnError) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string error;  // "{file}" stands for the file's path
    bool root_ignores = false;
  };
  using brindlewick::testing::write_file;
  const Case cases[] = {
      {"not UTF-8", [](const fs::path& f) { write_file(f, "{\"sources\":[{\"name\":\"W\xff\"}]}"); },
       "cannot read {file}: stream did not contain valid UTF-8"},
      {"a trailing comma", [](const fs::path& f) { write_file(f, "{\"sources\": [\n  {\"tool\": \"codex\"},\n]}"); },
       "{file} is not valid JSON: syntax error while parsing value - unexpected ']'; expected '[', '{', or a "
       "literal at line 3 column 1"},
      {"empty", [](const fs::path& f) { write_file(f, ""); },
       "{file} is not valid JSON: syntax error while parsing value - unexpected end of input; expected '[', '{', "
       "or a literal at line 1 column 1"},
      // A plain parse would stop at the NUL and read no sources at all.
      {"a NUL byte",
       [](const fs::path& f) {
         write_file(f, std::string(R"({"sources":[]})") + '\0' + R"({"sources":[{"tool":"codex"}]})");
       },
       "{file} is not valid JSON: a NUL byte at line 1 column 15"},
      {"no sources array", [](const fs::path& f) { write_file(f, R"({"endpoint":"https://x","sources":{}})"); },
       "{file} has no `sources` array"},
      // Read as nothing, it would look like a source with no usage.
      {"an unknown tool",
       [](const fs::path& f) { write_file(f, R"({"sources":[{"tool":"codex"},{"name":"X","tool":"gemini"}]})"); },
       "{file} names unknown tool \"gemini\" in source 2; the tools known are \"claude_code\", \"codex\", "
       "\"gemini_cli\", \"qwen_code\", \"opencode\", \"kimi_cli\" and \"droid\""},
      {"no tool", [](const fs::path& f) { write_file(f, R"({"sources":[{"name":"X","dir":"~/.claude"}]})"); },
       "{file} names unknown tool \"\" in source 1; the tools known are \"claude_code\", \"codex\", "
       "\"gemini_cli\", \"qwen_code\", \"opencode\", \"kimi_cli\" and \"droid\""},
      {"a folder", [](const fs::path& f) { fs::create_directories(f); }, "cannot read {file}: not a regular file"},
      {"mode 000",
       [](const fs::path& f) {
         write_file(f, R"({"sources":[]})");
         fs::permissions(f, fs::perms::none);
       },
       "cannot read {file}: Permission denied (os error 13)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_ignores && ::geteuid() == 0) continue;
    TempHome home;
    const fs::path file = home.data_dir() / "config.json";
    fs::create_directories(home.data_dir());
    c.make(file);
    Diagnostics diag;
    const auto loaded = load_config(home.path(), diag);
    ASSERT_FALSE(loaded);
    std::string error = c.error;
    error.replace(error.find("{file}"), 6, file.string());
    EXPECT_EQ(loaded.error(), error);
  }
}

TEST(Config, MessagesNeverQuoteTheFile) {
  // The parser quotes the text it stopped in, which here is a token; a quote
  // inside it must not end the part left out early.
  const std::string secret = "sk-live-7f3a'; expected string literal; '2b9c";
  // The first four texts break at different points in or after the token, and the last holds a
  // number too large to parse, so the parser stops with different text in hand.
  const std::string cases[] = {
      R"({"sources":[{"name":"Work","token":")" + secret,                        // cut short
      R"({"sources":[{"name":"Work","token":")" + secret + R"(\q"}]})",          // a bad escape
      R"({"sources":[{"name":"Work","token":")" + secret + "\t" + R"("}]})",     // a raw tab
      R"({"sources":[{"name":"Work","token":")" + secret + R"(" "x"}]})",        // a missing colon
      R"({"sources":[{"name":"Work","token":1e99999)" + secret.substr(0, 0) + "}]}",  // a number too large
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    TempHome home;
    brindlewick::testing::write_file(home.data_dir() / "config.json", text);
    Diagnostics diag;
    const auto loaded = load_config(home.path(), diag);
    ASSERT_FALSE(loaded);
    // Warnings are checked along with the error, because either could carry the text.
    std::string said = loaded.error() + "\n";
    for (const auto& w : diag.warnings) said += w + "\n";
    // Requiring the file's name keeps an empty message from passing.
    EXPECT_NE(said.find("config.json"), std::string::npos) << said;
    // The pieces come from before and after the quotes inside the token, so a message that hides
    // just one part of it is caught.
    for (const char* part : {"sk-live", "7f3a", "2b9c", "1e99999"})
      EXPECT_EQ(said.find(part), std::string::npos) << said;
  }
}

// Kimi CLI and Droid join the defaults where their folders are, after the
// others; KIMI_SHARE_DIR names Kimi CLI's folder whole, as Kimi CLI reads it.
TEST(Config, KimiCliAndDroidAreDefaultsWhereTheirFoldersAre) {
  TempHome home;
  auto names = [&] {
    std::vector<std::string> got;
    for (const auto& s : default_config(home.path()).sources) got.push_back(s.name + "|" + s.root.string());
    return got;
  };
  const std::string claude = "Claude Code|" + (home.path() / ".claude").string();
  const std::string codex = "Codex|" + (home.path() / ".codex").string();
  ::unsetenv("GEMINI_CLI_HOME");
  ::unsetenv("KIMI_SHARE_DIR");
  fs::create_directories(home.path() / ".factory");
  EXPECT_EQ(names(), (std::vector<std::string>{claude, codex, "Droid|" + (home.path() / ".factory").string()}));
  fs::create_directories(home.path() / ".kimi");
  EXPECT_EQ(names(), (std::vector<std::string>{claude, codex, "Kimi CLI|" + (home.path() / ".kimi").string(),
                                               "Droid|" + (home.path() / ".factory").string()}));
  const fs::path elsewhere = home.path() / "share" / "kimi";
  fs::create_directories(elsewhere);
  ::setenv("KIMI_SHARE_DIR", elsewhere.c_str(), 1);
  EXPECT_EQ(names(), (std::vector<std::string>{claude, codex, "Kimi CLI|" + elsewhere.string(),
                                               "Droid|" + (home.path() / ".factory").string()}));
  // Its folder missing, the source is left out even though ~/.kimi is there.
  ::setenv("KIMI_SHARE_DIR", (home.path() / "none").c_str(), 1);
  EXPECT_EQ(names(), (std::vector<std::string>{claude, codex, "Droid|" + (home.path() / ".factory").string()}));
  ::unsetenv("KIMI_SHARE_DIR");
}

}  // namespace
}  // namespace varnel

namespace varnel {
namespace {

// Gemini CLI joins the defaults only where it has a folder, so that no one
// else's sources change; GEMINI_CLI_HOME moves that folder as it moves the tool's.
TEST(Config, GeminiCliIsADefaultWhereItsFolderIs) {
  TempHome home;
  auto names = [&] {
    std::vector<std::string> got;
    for (const auto& s : default_config(home.path()).sources) got.push_back(s.name + "|" + s.root.string());
    return got;
  };
  const std::string claude = "Claude Code|" + (home.path() / ".claude").string();
  const std::string codex = "Codex|" + (home.path() / ".codex").string();
  ::unsetenv("GEMINI_CLI_HOME");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(names(), (std::vector<std::string>{claude, codex}));
  fs::create_directories(home.path() / ".gemini");
  EXPECT_EQ(names(), (std::vector<std::string>{claude, codex, "Gemini CLI|" + (home.path() / ".gemini").string()}));
  const fs::path elsewhere = home.path() / "g";
  fs::create_directories(elsewhere / ".gemini");
  ::setenv("GEMINI_CLI_HOME", elsewhere.c_str(), 1);
  EXPECT_EQ(names(), (std::vector<std::string>{claude, codex, "Gemini CLI|" + (elsewhere / ".gemini").string()}));
  ::unsetenv("GEMINI_CLI_HOME");
}

// Qwen Code joins the defaults only where its folder is, found as Qwen Code
// finds it: $QWEN_RUNTIME_DIR, else $QWEN_HOME, else ~/.qwen.
TEST(Config, QwenCodeIsADefaultWhereItsFolderIs) {
  TempHome home;
  auto qwen = [&]() -> std::string {
    for (const auto& s : default_config(home.path()).sources)
      if (s.kind == Tool::kQwenCode) return s.name + "|" + s.root.string();
    return "";
  };
  ::unsetenv("QWEN_RUNTIME_DIR");
  ::unsetenv("QWEN_HOME");
  EXPECT_EQ(qwen(), "");
  fs::create_directories(home.path() / ".qwen");
  EXPECT_EQ(qwen(), "Qwen Code|" + (home.path() / ".qwen").string());
  const fs::path config = home.path() / "q", runtime = home.path() / "r";
  fs::create_directories(config);
  fs::create_directories(runtime);
  ::setenv("QWEN_HOME", config.c_str(), 1);
  EXPECT_EQ(qwen(), "Qwen Code|" + config.string());
  ::setenv("QWEN_RUNTIME_DIR", runtime.c_str(), 1);
  EXPECT_EQ(qwen(), "Qwen Code|" + runtime.string());
  // A source that names no folder reads the same one.
  Diagnostics diag;
  const auto parsed = parse_config(R"({"sources":[{"name":"Q","tool":"qwen_code"}]})", home.path(), diag);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->sources.at(0).root, runtime);
  ::unsetenv("QWEN_RUNTIME_DIR");
  ::unsetenv("QWEN_HOME");
}

// OpenCode too, in its data folder: $XDG_DATA_HOME/opencode when that is an
// absolute path, as the XDG base folders are, else ~/.local/share/opencode.
TEST(Config, OpencodeIsADefaultWhereItsDataFolderIs) {
  TempHome home;
  auto opencode = [&]() -> std::string {
    for (const auto& s : default_config(home.path()).sources)
      if (s.kind == Tool::kOpencode) return s.name + "|" + s.dir + "|" + s.root.string();
    return "none";
  };
  ::unsetenv("GEMINI_CLI_HOME");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(opencode(), "none");
  fs::create_directories(home.path() / ".local/share/opencode");
  EXPECT_EQ(opencode(), "OpenCode|~/.local/share/opencode|" + (home.path() / ".local/share/opencode").string());
  const fs::path data = home.path() / "data";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  EXPECT_EQ(opencode(), "none");
  fs::create_directories(data / "opencode");
  EXPECT_EQ(opencode(), "OpenCode|" + (data / "opencode").string() + "|" + (data / "opencode").string());
  // A source naming no folder looks where the defaults do.
  Diagnostics diag;
  const auto c = parse_config(R"({"sources":[{"tool":"opencode"}]})", home.path(), diag);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->sources.at(0).root, data / "opencode");
  ::setenv("XDG_DATA_HOME", "data", 1);
  EXPECT_EQ(opencode(), "OpenCode|~/.local/share/opencode|" + (home.path() / ".local/share/opencode").string());
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace varnel
