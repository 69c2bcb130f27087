#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "state/result.h"

namespace brindlewick {

// The first executable regular file called `name` in a PATH-style list. Empty
// entries are skipped rather than read as the current directory.
std::optional<std::filesystem::path> find_on_path(std::string_view name,
                                                  std::string_view search_path);

// Hands `url` to the desktop's default handler: `xdg-open` found on PATH, run
// through an argument vector in a session of its own. Returns once it is
// started (the main loop reaps it); a browser it starts may outlive the app.
// Fails when xdg-open is missing or cannot be started.
Status open_with_default_handler(const std::string& url);

}  // namespace brindlewick
