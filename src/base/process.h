#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace brindlewick {

struct ProcessOutput {
  int exit_code = -1;   // the status it exited with, or -1 when a signal ended it
  int signal = 0;       // the signal that ended it, or 0
  bool timed_out = false;
  std::string out;      // raw bytes of standard output
  std::string err;      // raw bytes of standard error
};

// Runs program with args (no shell, argument vector only), standard input from
// the null device, both output pipes drained together so neither can fill up.
// The child leads its own process group; past `limit` the whole group is killed
// and timed_out is set. Fails with the OS error text when it cannot start.
Result<ProcessOutput> run_process(const std::filesystem::path& program,
                                  const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit);

// The first executable regular file called `name` in a PATH-style list. Empty
// entries are skipped rather than read as the current directory.
std::optional<std::filesystem::path> find_on_path(std::string_view name,
                                                  std::string_view search_path);

// Starts `xdg-open <url>` (found on PATH) with its output discarded, in a
// session of its own so a terminal's signals to the app do not reach the
// browser it starts. Does not wait: the caller reaps the returned pid. Refuses
// an empty address or one xdg-open would read as an option.
Result<int> spawn_url_opener(const std::string& url);

// Leaves the variable `name` out of the environment of what spawn_url_opener
// starts: the user's browser must see the session as it is, not a switch
// this process set for its own toolkit. Call before any thread starts.
void keep_from_url_opener(std::string name);

}  // namespace brindlewick
