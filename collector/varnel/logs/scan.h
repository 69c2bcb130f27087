#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "varnel/base/diagnostics.h"
#include "varnel/base/record.h"
#include "varnel/logs/config.h"
#include "varnel/logs/log_parser.h"

namespace varnel {

// A run of consecutive records in the record log.
struct Range {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
};

// What a read continued from where the last one ended starts with, besides
// the offset: a Codex rollout's state there, or a file of running totals'
// last totals. Most files have none, and a warm run holds every file's entry.
struct CarriedState {
  std::uint32_t model = 0, place = 0;  // string indexes
  bool seen_meta = false, has_prev = false;
  CodexFigures prev_total{};
  RateLimits limits;
  bool any() const { return model || place || seen_meta || has_prev || limits.seen || prev_total != CodexFigures{}; }
};

// One log file as last read: its identity, how far it was read, and where
// its records are.
struct FileEntry {
  std::string rel;               // path inside the source folder
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t parsed = 0;      // bytes read; reading resumes here when the file grows
  std::uint64_t lines = 0;
  std::uint64_t head_hash = 0;   // first bytes up to kEdge, to tell a rewrite from an append
  std::uint64_t tail_hash = 0;   // the kEdge bytes before `parsed`
  std::uint32_t malformed = 0, not_utf8 = 0;
  std::uint64_t first_bad_line = 0;
  std::uint32_t session = 0, parent = 0;  // Codex's session and the one it was forked from (string indexes)
  std::unique_ptr<CarriedState> carried;  // none: all as a fresh read starts
  std::vector<Range> ranges;     // its records, in the order read
};

struct FoundFile {
  std::string rel;
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0;
};

// The log files of a source: Claude Code's {dir}/projects/**/*.jsonl; Codex's
// {dir}/sessions/**/rollout-*.jsonl and {dir}/archived_sessions/rollout-*.jsonl.
// The folder tree is walked on up to `threads` threads.
std::vector<FoundFile> discover_files(const Source& source, Diagnostics& diag, unsigned threads = 2);

// A file to read, from its start or from where the last read ended.
struct ParseJob {
  std::size_t entry = 0;        // index into the caller's file list
  std::uint64_t offset = 0;
  std::uint64_t lines_before = 0;
  std::uint64_t bytes = 0;      // expected, for progress
  std::unique_ptr<CodexState> state;  // a continued Codex read's; none: a fresh start
};

using Progress = std::function<void(std::uint64_t bytes_done, std::uint64_t bytes_total)>;
// Takes a file's result; `result` is reused once it returns.
using TakeParse = std::function<void(ParseJob& job, FileParse& result)>;

// Reads the jobs on up to `threads` threads (one below `shared_from` bytes)
// and hands each result to `take` in the jobs' order, one at a time, while
// the next files are being read.
void run_parse_jobs(const Source& source, const std::vector<FileEntry>& files, std::vector<ParseJob>& jobs,
                    unsigned threads, std::uint64_t shared_from, const Progress& progress, const TakeParse& take);

// Hashes of the first bytes and of the bytes before `parsed`; false when the
// file cannot be read that far.
bool edge_hashes(const std::filesystem::path& path, std::uint64_t parsed, std::uint64_t& head, std::uint64_t& tail);

// The processors this process may run on.
unsigned usable_cores();

}  // namespace varnel
