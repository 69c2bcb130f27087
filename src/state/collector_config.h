#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace brindlewick {

// The collector's configuration file, verbatim. Fails with "no HOME" or
// "could not read ~/.varnel/config.json: " and the reason.
Result<std::string> get_collector_config();

// Checks that `json` is one JSON object with a `sources` array, then writes it
// sorted by key with two-space indentation, owner-only (0600). Errors, in the
// order they are checked: "invalid JSON: ... at line L column C",
// "config must have a `sources` array", "no HOME", an OS error text.
Status set_collector_config(std::string_view json);

// The file layout the app writes (sorted keys, final line feed).
Result<std::string> render_collector_config(std::string_view json);

}  // namespace brindlewick
