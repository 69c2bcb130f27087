#include "varnel/logs/reader.h"

namespace varnel {

// One in each reader's file.
const Assistant& claude_code();
const Assistant& codex();
const Assistant& gemini_cli();
const Assistant& qwen_code();
const Assistant& opencode();
const Assistant& kimi_cli();
const Assistant& droid();

namespace {

// A new assistant goes here: its reader in a file of its own beside these,
// one line below, and sample logs in tests/collector/logs/fixtures/<tool>/.
const Assistant* const kReaders[] = {
    &claude_code(), &codex(), &gemini_cli(), &qwen_code(), &opencode(), &kimi_cli(), &droid(),
};

}  // namespace

std::span<const Assistant* const> assistants() { return kReaders; }

const Assistant* assistant(Tool kind) {
  for (const Assistant* a : kReaders)
    if (a->kind == kind) return a;
  return nullptr;
}

const Assistant* assistant_named(std::string_view tool) {
  for (const Assistant* a : kReaders)
    if (a->tool == tool) return a;
  return nullptr;
}

namespace {

std::string_view file_name(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

}  // namespace

bool read_whole(Tool kind, std::string_view rel) {
  const Assistant* a = assistant(kind);
  if (!a || (!a->document && !a->database)) return false;
  const std::string_view name = file_name(rel);
  return (a->document && a->document(name)) || (a->database && a->database(name));
}

bool is_database(Tool kind, std::string_view rel) {
  const Assistant* a = assistant(kind);
  return a && a->database && a->database(file_name(rel));
}

}  // namespace varnel
