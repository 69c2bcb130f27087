#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/base/record.h"
#include "varnel/logs/config.h"

namespace varnel {

// A Codex token_count event's figures, in the order codex.cpp keeps them.
using CodexFigures = std::array<std::uint64_t, 6>;

// What a Codex rollout file has told so far; carried from one incremental
// read of the file to the next.
struct CodexState {
  std::string session_id;  // the first session_meta's id, else the file name's
  std::string parent_id;   // forked_from_id: the session this one copied
  std::string model;       // the latest turn_context's model
  std::string place;       // session_meta's git remote, else its cwd
  bool seen_meta = false;
  bool has_prev = false;
  CodexFigures prev_total{};  // the previous event's total_token_usage
  RateLimits limits;                          // the latest the file gave
};

// Bytes hashed at each end of what was read of a file, to tell an append
// from a rewrite: the end of the last line or two and the file's start. More
// costs more than the rest of a short file's read.
constexpr std::uint64_t kEdge = 1024;

// Hashes of the first min(parsed, kEdge) bytes and of as many bytes before
// `parsed`, read from `fd`; false when it cannot be read that far.
bool edge_hashes(int fd, std::uint64_t parsed, std::uint64_t& head, std::uint64_t& tail);

// The result of reading one file from a line start to its end.
struct FileParse {
  std::vector<RawRecord> records;    // model and place index `strings`
  std::vector<std::string> strings;  // [0] is ""
  CodexState codex;
  std::uint64_t end_offset = 0;      // bytes consumed: every complete line, and a
                                     // final unterminated line that is whole JSON
  std::uint64_t lines = 0;           // lines consumed, counting those before `offset`
  std::uint32_t malformed = 0;
  std::uint32_t not_utf8 = 0;
  std::uint64_t first_bad_line = 0;  // 1-based; 0: none
  std::uint64_t head_hash = 0;       // edge_hashes() at end_offset,
  std::uint64_t tail_hash = 0;       // taken from the bytes as they were read
  bool edges_ok = false;
  bool unreadable = false;           // could not be opened or read
  std::string error;                 // the OS error text when unreadable
};

// Streams JSONL files through a SIMD JSON parser, one line at a time in a
// reused buffer, and keeps only the usage figures. One per thread.
class LogParser {
 public:
  LogParser();
  ~LogParser();
  LogParser(const LogParser&) = delete;
  LogParser& operator=(const LogParser&) = delete;

  // Reads `rel` (the path inside the source folder, opened relative to
  // `dir_fd`), which also names records that have no id of their own;
  // `fallback_session` is the Codex session id taken from the file's name.
  // Reading starts at `offset`, which must be a line start, with
  // `lines_before` lines and `state` as an earlier read left them, and stops
  // at `until` (the size the file was found with) or its end. `out` is
  // cleared first; reusing one keeps its buffers.
  // A database (is_database) goes to its reader whole, opened by `path`
  // (its full path; empty: `rel` itself).
  void parse(int dir_fd, const std::string& rel, Tool kind, std::uint64_t offset, std::uint64_t lines_before,
             const CodexState& state, std::string_view fallback_session, std::uint64_t until, FileParse& out,
             const std::string& path = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether `rel`, a log file of a `kind` source, is read whole and from its
// start each time it changes: one JSON document (Assistant::document) or a
// database.
bool read_whole(Tool kind, std::string_view rel);
// Whether `rel` is a database its reader opens itself (Assistant::database).
bool is_database(Tool kind, std::string_view rel);

// The Codex session id in a rollout file name ("rollout-<time>-<uuid>.jsonl"),
// a view into it.
std::string_view session_id_from_file_name(std::string_view file_name);

}  // namespace varnel
