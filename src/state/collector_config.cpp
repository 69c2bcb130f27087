#include "state/collector_config.h"

#include <nlohmann/json.hpp>

#include "state/file_io.h"
#include "state/paths.h"

namespace brindlewick {
namespace {

// Re-words the parser's message as "<what went wrong> at line L column C".
std::string describe_parse_error(const nlohmann::json::parse_error& e, std::string_view text) {
  std::string what = e.what();
  if (auto colon = what.find(": "); colon != std::string::npos) what = what.substr(colon + 2);
  // The parser quotes the text it choked on; in this file that can be an
  // upload token, which the settings view must never show in the clear.
  if (auto quote = what.find("; last read: '"); quote != std::string::npos) {
    const auto end = what.find("'; ", quote + 14);
    what.erase(quote, end == std::string::npos ? std::string::npos : end + 1 - quote);
  }
  // e.byte counts from 1 and points at the byte that broke the parse.
  size_t line = 1, column = 0;
  const size_t end = std::min<size_t>(e.byte, text.size());
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  if (column == 0) column = 1;
  return what + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

Result<std::string> get_collector_config() {
  auto path = collector_config_path();
  if (!path) return fail(path.error());
  auto text = read_text_file(*path);
  if (!text) return fail("could not read ~/.varnel/config.json: " + text.error());
  return text;
}

Result<std::string> render_collector_config(std::string_view json) {
  // std::map ordering is byte order, which is the key order the file keeps.
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(json.begin(), json.end());
  } catch (const nlohmann::json::parse_error& e) {
    return fail("invalid JSON: " + describe_parse_error(e, json));
  }
  const auto sources = value.is_object() ? value.find("sources") : value.end();
  if (!value.is_object() || sources == value.end() || !sources->is_array()) {
    return fail("config must have a `sources` array");
  }
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Status set_collector_config(std::string_view json) {
  auto text = render_collector_config(json);
  if (!text) return fail(text.error());
  auto path = collector_config_path();
  if (!path) return fail(path.error());
  return write_file_atomic(*path, *text, FileMode::kPrivate);
}

}  // namespace brindlewick
