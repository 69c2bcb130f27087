#pragma once

#include <string>
#include <string_view>

namespace brindlewick::service::pages {

// HTML-escapes & < > " ' so the result is safe both as text and inside a quoted attribute.
std::string escape(std::string_view text);

// The loopback port and opaque state the desktop app put in its /auth/device link; every
// form on the way carries them back so the browser can finish at the same request. Both
// empty: the sign-in is the web dashboard's, which the form then returns to.
struct DeviceRequest {
  std::string port;
  std::string state;

  bool for_dashboard() const { return port.empty(); }
};

// The sign-in form (fields `name`, `password`, hidden `port`, `state`, `csrf`, or for the
// dashboard hidden `next` = "dashboard" and `csrf`), posting to /auth/login. A non-empty `error` is shown above the
// form; `name` pre-fills the name field.
std::string sign_in(const DeviceRequest& request, std::string_view csrf, std::string_view error, std::string_view name);

// Asks a signed-in user to approve or deny the app's request: posts to /auth/device with
// hidden `port`, `state`, `csrf` and `decision` = "approve" or "deny".
std::string approve(const DeviceRequest& request, std::string_view user_name, std::string_view csrf);

// A heading and one paragraph: denied, invalid link, too many attempts and the like.
std::string message(std::string_view title, std::string_view text);

// The front page at /: what the service is and how to connect a machine to it.
std::string home(std::string_view public_url);

}  // namespace brindlewick::service::pages
