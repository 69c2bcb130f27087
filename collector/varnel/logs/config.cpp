#include "varnel/logs/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/file_io.h"
#include "base/json.h"
#include "base/text.h"
#include "varnel/logs/reader.h"

namespace varnel {
namespace fs = std::filesystem;

Tool tool_from_name(std::string_view tool) {
  const Assistant* a = assistant_named(tool);
  return a ? a->kind : Tool::kUnknown;
}

fs::path normal_folder(const fs::path& dir) {
  std::string s = dir.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

fs::path expand_dir(std::string_view dir, const fs::path& home) {
  if (dir == "~" || dir.empty()) return normal_folder(home);
  if (dir.starts_with("~/")) return normal_folder(home / fs::path(dir.substr(2)));
  fs::path p(dir);
  if (p.is_relative()) return normal_folder(home / p);
  return normal_folder(p);
}

namespace {

// `a`'s folder when a source names none: "~/.gemini" becomes
// "$GEMINI_CLI_HOME/.gemini" when that is set, "~/.qwen" "$QWEN_HOME",
// "~/.local/share/opencode" "$XDG_DATA_HOME/opencode" and "~/.kimi"
// "$KIMI_SHARE_DIR", as the tools themselves read them.
std::string default_dir(const Assistant& a) {
  for (const std::string_view name : a.dir_env)
    if (const char* env = std::getenv(std::string(name).c_str()); env && *env) return env;
  if (a.home_env.empty()) return std::string(a.dir);
  const std::string_view part = a.home_env_for.empty() ? "~" : a.home_env_for;
  const char* env = std::getenv(std::string(a.home_env).c_str());
  if (!env || !*env || !a.dir.starts_with(part) || a.dir.size() <= part.size() + 1 || a.dir[part.size()] != '/')
    return std::string(a.dir);
  if (!a.home_env_for.empty() && !fs::path(env).is_absolute()) return std::string(a.dir);
  return (fs::path(env) / std::string(a.dir.substr(part.size() + 1))).string();
}

}  // namespace

Config default_config(const fs::path& home) {
  Config c;
  for (const Assistant* a : assistants()) {
    Source s;
    s.name = a->name;
    s.tool = a->tool;
    s.dir = default_dir(*a);
    s.kind = a->kind;
    s.root = expand_dir(s.dir, home);
    struct stat st;
    if (a->default_when_present && (::stat(s.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) continue;
    c.sources.push_back(std::move(s));
  }
  return c;
}

brindlewick::Result<Config> parse_config(std::string_view text, const fs::path& home, Diagnostics& diag) {
  // Held to what the app writes: the parser takes a NUL for the end of its
  // input, so a file cut by one would be read as its first part.
  if (auto checked = brindlewick::check_json_text(text); !checked) {
    constexpr std::string_view kPrefix = "invalid JSON: ";
    return brindlewick::fail("is not valid JSON: " + checked.error().substr(kPrefix.size()));
  }
  brindlewick::Json doc;
  try {
    doc = brindlewick::Json::parse(text.begin(), text.end());
  } catch (const brindlewick::Json::exception& e) {
    return brindlewick::fail("is not valid JSON: " + brindlewick::describe_parse_failure(e, text));
  }
  if (!doc.is_object() || !doc.contains("sources") || !doc["sources"].is_array())
    return brindlewick::fail("has no `sources` array");
  auto text_member = [](const brindlewick::Json& obj, const char* key) -> std::string {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Config c;
  c.from_file = true;
  c.endpoint = text_member(doc, "endpoint");
  if (auto tz = doc.find("timezone"); tz != doc.end() && tz->is_string() && !tz->get<std::string>().empty())
    c.timezone = tz->get<std::string>();
  std::string tools;  // "\"claude_code\", \"codex\", \"gemini_cli\" and \"opencode\""
  const auto all = assistants();
  for (std::size_t i = 0; i < all.size(); ++i)
    tools += (i == 0 ? "" : i + 1 == all.size() ? " and " : ", ") + ('"' + std::string(all[i]->tool) + '"');
  std::size_t index = 0;
  for (const auto& item : doc["sources"]) {
    ++index;
    if (!item.is_object()) {
      diag.warnings.push_back("config.json: source " + std::to_string(index) + " is not an object; ignored");
      continue;
    }
    Source s;
    s.name = text_member(item, "name");
    s.tool = text_member(item, "tool");
    s.dir = text_member(item, "dir");
    s.token = text_member(item, "token");
    s.kind = tool_from_name(s.tool);
    // Read as nothing, a source of another tool would look like one with no usage.
    if (s.kind == Tool::kUnknown)
      return brindlewick::fail("names unknown tool \"" + brindlewick::quote_input(s.tool) + "\" in source " +
                               std::to_string(index) + "; the tools known are " + tools);
    if (s.dir.empty()) s.dir = default_dir(*assistant(s.kind));
    s.root = expand_dir(s.dir, home);
    c.sources.push_back(std::move(s));
  }
  return c;
}

fs::path config_path(const fs::path& home) { return home / ".varnel" / "config.json"; }

brindlewick::Result<Config> load_config(const fs::path& home, Diagnostics& diag) {
  const fs::path file = config_path(home);
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) return default_config(home);
  auto text = brindlewick::read_text_file(file);
  if (!text) return brindlewick::fail("cannot read " + file.string() + ": " + text.error());
  auto config = parse_config(*text, home, diag);
  if (!config) return brindlewick::fail(file.string() + " " + config.error());
  return config;
}

}  // namespace varnel
