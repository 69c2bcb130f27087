#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/process.h"
#include "base/result.h"

namespace brindlewick {

// Hands `url` to the desktop's default handler: `xdg-open` found on PATH, run
// through an argument vector in a session of its own. Returns once it is
// started (the main loop reaps it); a browser it starts may outlive the app.
// Fails when xdg-open is missing or cannot be started, and for an empty `url`
// or one starting with "-".
Status open_with_default_handler(const std::string& url);

}  // namespace brindlewick
