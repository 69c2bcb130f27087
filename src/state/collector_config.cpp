#include "state/collector_config.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/file_io.h"
#include "base/json.h"
#include "base/text.h"
#include "state/paths.h"
#include "state/tools.h"

namespace brindlewick {
namespace {

// "\"claude_code\", \"codex\", \"gemini_cli\" and \"opencode\""
std::string known_tools() {
  std::string list;
  for (std::size_t k = 0; k < kCollectedTools.size(); ++k) {
    if (k > 0) list += k + 1 == kCollectedTools.size() ? " and " : ", ";
    list += '"' + std::string(kCollectedTools[k]) + '"';
  }
  return list;
}

}  // namespace

Result<std::string> get_collector_config() {
  auto path = collector_config_path();
  if (!path) return error_of(path);
  auto text = read_text_file(*path);
  if (!text) return fail("could not read ~/.varnel/config.json: " + text.error());
  return text;
}

Result<std::string> render_collector_config(std::string_view json) {
  // std::map ordering is byte order, which is the key order the file keeps.
  BW_TRY(check_json_text(json));
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(json.begin(), json.end());
  } catch (const nlohmann::json::exception& e) {
    return fail("invalid JSON: " + describe_parse_failure(e, json));
  }
  const auto sources = value.is_object() ? value.find("sources") : value.end();
  if (!value.is_object() || sources == value.end() || !sources->is_array()) {
    return fail("config must have a `sources` array");
  }
  // The collector refuses a file with a tool it cannot read: say so now.
  for (std::size_t i = 0; i < sources->size(); ++i) {
    const auto& source = (*sources)[i];
    const auto tool = source.is_object() ? source.find("tool") : source.end();
    const std::string name =
        tool != source.end() && tool->is_string() ? tool->get<std::string>() : "";
    if (std::find(kCollectedTools.begin(), kCollectedTools.end(), name) != kCollectedTools.end())
      continue;
    const std::string named =
        name.empty() ? "names no tool" : "names unknown tool \"" + quote_input(name) + "\"";
    return fail("source " + std::to_string(i + 1) + " " + named + "; the tools known are " +
                known_tools());
  }
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Status set_collector_config(std::string_view json) {
  auto text = render_collector_config(json);
  if (!text) return error_of(text);
  auto path = collector_config_path();
  if (!path) return error_of(path);
  return write_file_atomic(*path, *text, FileMode::kPrivate);
}

}  // namespace brindlewick
