#pragma once

#include <chrono>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace brindlewick {

inline constexpr std::chrono::seconds kBackendTimeout{10};

// POSTs `body` as JSON with "authorization: Bearer <bearer>" and returns the
// parsed JSON answer. No retry. A transport error, a status of 400 or more, or
// a body that is not JSON is a failure; its text names the status or the
// transport fault and the address, never the credential. `answered_status`:
// one more status whose JSON body is the answer (a function's own error).
Result<Json> post_json(const std::string& url, const std::string& bearer, const Json& body,
                       std::chrono::milliseconds timeout = kBackendTimeout,
                       long answered_status = 0);

}  // namespace brindlewick
