#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "varnel/base/diagnostics.h"

namespace varnel {

enum class Tool { kClaudeCode, kCodex, kGeminiCli, kQwenCode, kOpencode, kKimiCli, kDroid, kUnknown };

struct Source {
  std::string name;
  std::string tool;             // as configured: "claude_code", "codex", ...
  std::string dir;              // as configured: "~/.claude"
  std::string token;
  Tool kind = Tool::kUnknown;
  std::filesystem::path root;   // `dir` with "~" expanded
};

struct Config {
  std::string endpoint;
  std::vector<Source> sources;
  std::optional<std::string> timezone;  // IANA name; empty or absent: the system's
  bool from_file = false;               // false: the built-in defaults
};

Tool tool_from_name(std::string_view tool);

// "~" and "~/x" name the home folder; a relative folder is read from home.
// The result is normal (see below), so that spellings of one folder agree.
std::filesystem::path expand_dir(std::string_view dir, const std::filesystem::path& home);

// "/home/u/./.claude/" -> "/home/u/.claude": "." and ".." resolved, repeated
// and trailing separators dropped, without looking at the disk.
std::filesystem::path normal_folder(const std::filesystem::path& dir);

std::filesystem::path config_path(const std::filesystem::path& home);  // ~/.varnel/config.json

// ~/.varnel/config.json. Absent: the default sources ("Claude Code"
// ~/.claude, "Codex" ~/.codex, and, each only when its folder exists,
// "Gemini CLI" ~/.gemini, or $GEMINI_CLI_HOME/.gemini, "Qwen Code"
// $QWEN_RUNTIME_DIR, else $QWEN_HOME, else ~/.qwen, "OpenCode"
// ~/.local/share/opencode, or $XDG_DATA_HOME/opencode, "Kimi CLI" ~/.kimi,
// or $KIMI_SHARE_DIR, and "Droid" ~/.factory). Any other failure to read or parse it is an
// error naming the file and the reason: "cannot read <file>: <OS error>",
// "<file> is not valid JSON: ...", "<file> has no `sources` array". Members
// of the wrong type are warnings.
brindlewick::Result<Config> load_config(const std::filesystem::path& home, Diagnostics& diag);
// The same for the text; errors read "is not valid JSON: ...".
brindlewick::Result<Config> parse_config(std::string_view text, const std::filesystem::path& home, Diagnostics& diag);
Config default_config(const std::filesystem::path& home);

}  // namespace varnel
