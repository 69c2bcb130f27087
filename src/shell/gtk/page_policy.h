#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "state/paths.h"

namespace brindlewick {

// The Content-Security-Policy the app's page is served with: the page's own
// directives (panel/content_security_policy.txt) and connections to the
// account service's two addresses only. The addresses are settings, read as
// the page is served, so the policy travels in the response, not in the
// built page.
std::string page_policy(const RuntimeConfig& config);
std::string page_policy(std::string_view directives, const RuntimeConfig& config);

// A service address as a policy's source: scheme, host and port, and any
// path beyond "/" as the prefix of the paths allowed. Nothing for an address
// a policy cannot name: not http or https, with a user, an IPv6 literal, a
// query, or a character that would end the source or its directive.
std::optional<std::string> connect_source(std::string_view address);

}  // namespace brindlewick
