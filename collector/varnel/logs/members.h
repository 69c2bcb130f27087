#pragma once

#include <cstdint>
#include <simdjson.h>
#include <string_view>

// The member-by-member reading every reader does with simdjson's on-demand
// parser, where each member must be visited once, in order.
namespace varnel::members {

namespace od = simdjson::ondemand;
using simdjson::error_code;
using simdjson::SUCCESS;

// Calls `visit(key, value)` for the members of `obj` in order; the first
// error, the parser's or one `visit` returns, ends the walk.
template <class Each>
error_code for_members(od::object& obj, Each&& visit) {
  for (auto fr : obj) {
    od::field f;
    if (auto e = std::move(fr).get(f)) return e;
    if (auto e = visit(f.key(), f.value())) return e;
  }
  return SUCCESS;
}

// The same for a member's value. A value that is no object is passed over,
// as logs of another version may hold something else there; `is_object`
// says which it was.
template <class Each>
error_code for_members(od::value& v, Each&& visit, bool* is_object = nullptr) {
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t != od::json_type::object) return SUCCESS;
  od::object obj;
  if (auto e = v.get_object().get(obj)) return e;
  if (is_object) *is_object = true;
  return for_members(obj, visit);
}

// A string member; a member of another type leaves `out` as it was.
error_code read_string(od::value& v, std::string_view& out);

// A token count: a non-negative number; null, missing or anything else is 0.
error_code read_count(od::value& v, std::uint64_t& out);

// a + b, or the largest count when that would wrap: figures read from a log
// are any size its writer chose.
inline std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A number member as a double; `present` is false for null, missing or anything else.
error_code read_number(od::value& v, double& out, bool& present);

// Nothing but white space after the value just read.
bool at_end(od::document& doc);

}  // namespace varnel::members
