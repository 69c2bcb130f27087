// The sign-in listener's reading of a request from any local program: the
// request target, then the callback's query.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "account/sign_in.h"
#include "base/utf8.h"

namespace {

void check_target(std::string_view request) {
  const auto target = brindlewick::request_target(request);
  if (!target) return;
  // A word of the request: never empty, never more than was sent.
  if (target->empty() || request.find(*target) == std::string_view::npos) std::abort();
  const std::string_view query = *target;
  for (const std::string_view name : {"state", "sessionId", "token", "exp"}) {
    const auto value = brindlewick::query_param(query, name);
    if (!value) continue;
    if (value->data() < query.data() || value->data() + value->size() > query.data() + query.size()) std::abort();
    if (name == "exp") (void)brindlewick::parse_exp(*value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // As the listener sees it (made text first), and as the bytes came.
  const std::string text = brindlewick::utf8_lossy(bytes);
  if (!brindlewick::is_valid_utf8(text)) std::abort();
  check_target(text);
  check_target(bytes);
  (void)brindlewick::parse_exp(bytes);
  return 0;
}
