#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "state/result.h"

namespace brindlewick {

// Insertion-ordered, so records come out with their members in their own order.
using Json = nlohmann::ordered_json;

// Compact JSON text; invalid UTF-8 inside strings is replaced, never thrown.
std::string to_compact(const Json& value);

// Exactly one JSON value, surrounded by nothing but JSON white space. Unlike a
// plain parse, a key repeated within one object is an error.
Result<Json> parse_strict(std::string_view text);

// Error texts in the form the page has always shown for a bad argument, e.g.
// "invalid type: null, expected u64". Each getter checks one member's type.
std::string describe_unexpected(const Json& value);
Result<bool> decode_bool(const Json& value);
Result<std::uint64_t> decode_u64(const Json& value);
Result<std::string> decode_string(const Json& value);
Result<std::optional<std::string>> decode_optional_string(const Json& value);

}  // namespace brindlewick
