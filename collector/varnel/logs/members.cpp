#include "varnel/logs/members.h"

#include <cmath>

namespace varnel::members {

error_code read_string(od::value& v, std::string_view& out) {
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t != od::json_type::string) return SUCCESS;
  return v.get_string().get(out);
}

error_code read_count(od::value& v, std::uint64_t& out) {
  out = 0;
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t != od::json_type::number) return SUCCESS;
  std::uint64_t u;
  if (v.get_uint64().get(u) == SUCCESS) {
    out = u;
    return SUCCESS;
  }
  double d;
  if (auto e = v.get_double().get(d)) return e;
  if (d > 0 && d < 1.8e19) out = static_cast<std::uint64_t>(d);
  return SUCCESS;
}

error_code read_number(od::value& v, double& out, bool& present) {
  present = false;
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t != od::json_type::number) return SUCCESS;
  if (auto e = v.get_double().get(out)) return e;
  present = std::isfinite(out);
  return SUCCESS;
}

bool at_end(od::document& doc) {
  const char* where = nullptr;
  return doc.current_location().get(where) == simdjson::OUT_OF_BOUNDS;
}

}  // namespace varnel::members
