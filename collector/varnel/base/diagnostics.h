#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnel {

// What a run passed over without failing: counted, and summarised on
// standard error only when something was skipped.
struct Diagnostics {
  std::uint64_t malformed_lines = 0;   // not JSON, truncated, wrong shape
  std::uint64_t non_utf8_lines = 0;
  std::uint64_t files_with_skips = 0;
  std::uint64_t unreadable_files = 0;
  std::uint64_t unreadable_folders = 0;
  std::vector<std::string> details;    // one line each, for --verbose
  std::vector<std::string> warnings;   // always shown (bad config values, ...)
  // Why the cache could not be used, when it could not: every run then
  // reads all logs again. Shown with --verbose.
  std::string cache_problem;

  bool anything_skipped() const { return malformed_lines + non_utf8_lines + unreadable_files + unreadable_folders > 0; }
  // "skipped 3 lines (2 malformed, 1 not UTF-8) in 2 files, 1 unreadable folder"
  std::string summary() const;
  void merge(const Diagnostics& other);
};

}  // namespace varnel
