#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace varnel {

// One of Claude Code's plan windows, as its status-line input gives it.
struct ClaudeWindow {
  bool present = false;
  double used_percent = 0;
  std::int64_t resets_ms = 0;
  bool has_resets = false;
};

// The latest windows a status-line run was handed, and when.
struct ClaudeWindows {
  std::int64_t observed_ms = 0;
  ClaudeWindow five_hour, seven_day;
  bool any() const { return five_hour.present || seven_day.present; }
};

std::filesystem::path claude_windows_path(const std::filesystem::path& home);  // ~/.varnel/claude-limits.json

// Replaces the record with `windows` unless it already holds a later
// observation, or the same figures seen less than a minute before (Claude
// Code redraws several times a second). Written beside and renamed over,
// under a lock of its own, so runs side by side leave one whole record, the
// latest; not flushed to disk, as the next redraw writes it again.
brindlewick::Status record_claude_windows(const std::filesystem::path& home, const ClaudeWindows& windows);

// The record, or nothing when there is none or it cannot be read.
std::optional<ClaudeWindows> load_claude_windows(const std::filesystem::path& home);

}  // namespace varnel
