/*
 * Turns JSON text into values and back, and checks the type of single values. parse_strict adds
 * duplicate-key detection to the library's parser through a callback. The decoders return either
 * the typed value or an error text built with describe_unexpected, so a wrong type is reported
 * without an exception.
 */
#include "state/json.h"

#include <set>
#include <vector>

namespace brindlewick {

std::string to_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Json> parse_strict(std::string_view text) {
  // One set of seen keys per object still open, innermost last. In {"a":{"a":1},"a":2} the inner
  // `a` goes into its own set, which is dropped at the closing brace; the last `a` then meets the
  // first one in the outer set and counts as a duplicate.
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default:
        break;
    }
    // Keeps every element, as false would drop it from the result. Parsing runs on after a
    // duplicate, so a syntax error further along is reported instead of it.
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), watch);
    if (duplicate) return fail("duplicate key");
    return value;
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      // Dumping adds the quotes and escapes, and replaces invalid UTF-8 where a plain dump() would
      // throw.
      return "string " + to_compact(value);
    case Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

Result<bool> decode_bool(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return fail("invalid type: " + describe_unexpected(value) + ", expected a boolean");
}

Result<std::uint64_t> decode_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {  // signed: only "-0" reads as a u64
    if (value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return fail("invalid value: " + describe_unexpected(value) + ", expected u64");
  }
  return fail("invalid type: " + describe_unexpected(value) + ", expected u64");
}

Result<std::string> decode_string(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return fail("invalid type: " + describe_unexpected(value) + ", expected a string");
}

Result<std::optional<std::string>> decode_optional_string(const Json& value) {
  // Null is a success holding no string; any other non-string is an error, such as "invalid type:
  // integer `3`, expected a string".
  if (value.is_null()) return std::optional<std::string>{};
  auto text = decode_string(value);
  if (!text) return fail(text.error());
  return std::optional{std::move(*text)};
}

}  // namespace brindlewick
