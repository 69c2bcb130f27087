#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace brindlewick {

// The user's autostart entry for this app: whether it exists is the whole
// setting, so the desktop's own session settings can turn it off as well.
// It lives in $XDG_CONFIG_HOME/autostart (when that is an absolute path), else
// in ~/.config/autostart; "no HOME" when neither can be found.
Result<std::filesystem::path> autostart_file_path();

// False also when there is no home folder to look in.
bool autostart_enabled();

// Writes the entry, starting `executable`, or removes it (a missing entry is
// already off). Fails with "no HOME" or the OS error text.
Status set_autostart(bool enabled, const std::filesystem::path& executable);

// The entry's text, the executable's path quoted as a desktop entry's Exec
// needs; fails for a path that is not UTF-8 or has a % in it.
Result<std::string> autostart_entry(const std::filesystem::path& executable);

}  // namespace brindlewick
