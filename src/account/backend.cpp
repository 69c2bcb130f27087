#include "account/backend.h"

#include "account/http.h"

namespace brindlewick {

Result<std::string> refresh_access_token(const std::string& web_base,
                                         const std::string& session_id) {
  auto answer =
      post_json(web_base + "/api/refresh-token", session_id, Json{{"template", "convex"}});
  if (!answer) return error_of(answer);
  const auto token = answer->is_object() ? answer->find("token") : answer->end();
  if (token == answer->end() || !token->is_string()) return fail("refresh answer has no token");
  return token->get<std::string>();
}

Result<Json> query_function(const std::string& convex_url, const std::string& token,
                            const std::string& path, const Json& args) {
  auto value = call_function(convex_url, token, path, args, FunctionCall::kQuery);
  if (!value) return fail("query " + path + " did not succeed");
  return value;
}

Result<Json> call_function(const std::string& convex_url, const std::string& token,
                           const std::string& path, const Json& args, FunctionCall kind) {
  const char* route = kind == FunctionCall::kQuery ? "/api/query" : "/api/mutation";
  // 560: the function failed, and its answer says why.
  auto answer =
      post_json(convex_url + route, token, Json{{"path", path}, {"args", args}, {"format", "json"}},
                kBackendTimeout, 560);
  if (!answer) return error_of(answer);
  if (!answer->is_object() || answer->value("status", Json()) != "success" ||
      !answer->contains("value")) {
    const std::string message = answer->is_object() && answer->contains("errorMessage") &&
                                        (*answer)["errorMessage"].is_string()
                                    ? (*answer)["errorMessage"].get<std::string>()
                                    : "it did not succeed";
    return fail(path + ": " + message);
  }
  return (*answer)["value"];
}

}  // namespace brindlewick
