#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "varnel/config.h"
#include "varnel/diagnostics.h"
#include "varnel/record.h"

namespace varnel {

// One log file as last read: its identity, how far it was read, and what it gave.
struct FileEntry {
  std::string rel;               // path inside the source folder
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t parsed = 0;      // bytes read; reading resumes here when the file grows
  std::uint64_t lines = 0;
  std::uint64_t head_hash = 0;   // first bytes up to 4 KiB, to tell a rewrite from an append
  std::uint64_t tail_hash = 0;   // the 4 KiB before `parsed`
  std::uint32_t malformed = 0, not_utf8 = 0;
  std::uint64_t first_bad_line = 0;
  // Codex state at `parsed` (string indexes)
  std::uint32_t session = 0, parent = 0, model = 0, place = 0;
  bool seen_meta = false, has_prev = false;
  std::array<std::uint64_t, 5> prev_total{};
  std::vector<RawRecord> records;
};

// Everything known about one source's files.
struct SourceFiles {
  StringPool strings;
  std::vector<FileEntry> files;
};

struct ScanOptions {
  std::filesystem::path cache_dir;  // empty: read everything, keep nothing
  unsigned threads = 2;
  // Called from the calling thread now and then while files are read.
  std::function<void(std::uint64_t bytes_done, std::uint64_t bytes_total)> progress;
};

struct ScanReport {
  std::uint64_t files = 0;          // log files found
  std::uint64_t files_read = 0;     // read in full or in part on this run
  std::uint64_t bytes_read = 0;
  bool cache_used = false;          // a valid cache was found
  bool cache_written = false;
};

// Finds the source's log files, reads what is new since the cache, and
// writes the cache back when anything changed. Never fails: what cannot be
// read is counted in `diag`.
SourceFiles scan_source(const Source& source, const ScanOptions& options, Diagnostics& diag,
                        ScanReport* report = nullptr);

struct FoundFile {
  std::string rel;
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0;
};

// The log files of a source: Claude Code's {dir}/projects/**/*.jsonl; Codex's
// {dir}/sessions/**/rollout-*.jsonl and {dir}/archived_sessions/rollout-*.jsonl.
std::vector<FoundFile> discover_files(const Source& source, Diagnostics& diag);

std::filesystem::path cache_file_for(const Source& source, const std::filesystem::path& cache_dir);

}  // namespace varnel
