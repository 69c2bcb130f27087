#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brindlewick {

// Insertion-ordered, so records come out with their members in their own order.
using Json = nlohmann::ordered_json;

// Compact JSON text; invalid UTF-8 inside strings is replaced, never thrown.
std::string to_compact(const Json& value);

// Refuses, before any parsing, what the parser would take for valid or could
// not bear: more than 1 MiB, a byte-order mark, a NUL byte (the parser
// stops at it), nesting deeper than 64 (it recurses once per level) and a
// number beyond the range of a double. Errors read "invalid JSON: <what> at
// line L column C" and never quote the text, which may hold a token.
Status check_json_text(std::string_view text);

// Whether no array or object in `text` opens more than `max_depth` levels
// deep. A linear scan that knows strings and their escapes, with no parsing
// and no recursion: for a body to be checked before the parser builds a tree
// that recursive code (a copy, a dump) could not bear. Valid JSON or not.
inline constexpr int kMaxJsonDepth = 64;
bool json_nesting_within(std::string_view text, int max_depth = kMaxJsonDepth);

// A parser's failure in words that quote none of the text, since the files
// read this way hold upload tokens: "syntax error while parsing object -
// unexpected '}'; expected string literal at line 3 column 1". `text` is what
// was parsed, for the position.
std::string describe_parse_failure(const nlohmann::json::exception& e, std::string_view text);

// Exactly one JSON value, surrounded by nothing but JSON white space. Unlike a
// plain parse, a key repeated within one object is an error. Errors as above.
Result<Json> parse_strict(std::string_view text);

// Error texts in the form the page has always shown for a bad argument, e.g.
// "invalid type: null, expected u64". Each getter checks one member's type.
std::string describe_unexpected(const Json& value);
Result<bool> decode_bool(const Json& value);
Result<std::uint64_t> decode_u64(const Json& value);
Result<std::string> decode_string(const Json& value);
Result<std::optional<std::string>> decode_optional_string(const Json& value);

}  // namespace brindlewick
