#pragma once

#include <gio/gio.h>

#include <optional>

namespace brindlewick {

// Two launches would mean two icons and two sync loops. The session's first
// launch owns the application id on the session bus (`*first` is set); a
// later one asks the first to show its panel and is done, with the exit
// code returned. Without a session bus there is nobody to ask, and every
// launch runs.
std::optional<int> defer_to_first_launch(GApplication** first);

}  // namespace brindlewick
