#pragma once

#include <string>
#include <string_view>

#include "core/accounts.h"
#include "prices/prices.h"

namespace brindlewick::service {

// An answer of the function API, ready for the HTTP layer to send.
struct FunctionAnswer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

enum class FunctionKind { kQuery, kMutation };

// Who calls: a device with its access token (the app and its panel), or a
// browser signed in on the service's own pages (the web dashboard), by the
// secret of its session cookie; the HTTP layer has checked the latter's
// form token. A bearer token, when there is one, is the only credential
// looked at.
struct Caller {
  std::string_view bearer;
  std::string_view browser_session;
};

// POST /api/query and /api/mutation: the body {path, args, format} as the
// page's client ("convex_encoded_json", args a one-element array) and the app
// ("json", args an object) send it. Success is 200 with
// {"status":"success","value":…,"logLines":[]}; a function's own error is 560
// with {"status":"error","errorMessage":…}, which the page's client turns into
// the error's text; a missing, expired or revoked token is 401 with a plain
// sentence; a body that is no request at all is 400.
FunctionAnswer call_function(Accounts& accounts, const PriceTable& prices, FunctionKind kind, std::string_view body,
                             const Caller& caller);

// The zone a user's days follow when a caller names none: the account's,
// else UTC.
std::string account_zone(const UserRow& user);

}  // namespace brindlewick::service
