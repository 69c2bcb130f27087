#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"

namespace brindlewick {

// Exchanges the device's long-lived session for a fresh access token at
// {webBase}/api/refresh-token. Fails unless the answer carries a `token` text.
Result<std::string> refresh_access_token(const std::string& web_base,
                                         const std::string& session_id);

// Runs one backend query function at {convexUrl}/api/query and returns its
// `value`. Fails unless the answer's `status` is "success".
Result<Json> query_function(const std::string& convex_url, const std::string& token,
                            const std::string& path, const Json& args);

enum class FunctionCall { kQuery, kMutation };

// The same for a query or a mutation; a failed function's own message is
// the error's text.
Result<Json> call_function(const std::string& convex_url, const std::string& token,
                           const std::string& path, const Json& args, FunctionCall kind);

}  // namespace brindlewick
