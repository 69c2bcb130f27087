#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>

namespace varnel {

struct StatuslineOptions {
  std::filesystem::path home;
  int input_fd = 0;
  // How long the input may take to arrive whole; the object is small, and
  // Claude Code writes it at once.
  std::chrono::milliseconds read_limit{100};
  // Today's figures older than `fresh` start a count of them. The line
  // waits for it up to `refresh_wait` when it has no figures of today at
  // all; otherwise it shows the older ones and the count goes on alone.
  std::chrono::milliseconds refresh_wait{150};
  std::chrono::milliseconds fresh{10000};
  // What counts today and leaves ~/.varnel/today.json: `varnel stats`.
  // Run in a child process of its own, detached, so that it may finish
  // after the line is printed.
  std::function<void()> count_today;
  std::int64_t now_ms = 0;  // 0: the clock
};

// Bytes of input read at most: Claude Code's object is a few kB; what is
// larger is not it.
inline constexpr std::size_t kMaxStatusInput = 256 * 1024;

// `varnel statusline`: reads Claude Code's status-line object from
// `input_fd`, records its plan windows (~/.varnel/claude-limits.json), and
// prints one line to `out`: today's tokens and cost on this machine, the
// session's model, the 5-hour and weekly windows. Whatever the input, prints
// a line and answers 0, as Claude Code shows a failed command as nothing.
int run_statusline(const StatuslineOptions& options, std::FILE* out);

}  // namespace varnel
