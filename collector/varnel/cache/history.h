#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/lock_file.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "varnel/base/record.h"
#include "varnel/logs/config.h"

namespace varnel {

// A record as the history keeps it: its strings numbered in the history's own
// table (the cache's is not kept), and for Codex the session of the file it
// was read from and the session that one was forked from, so that a fork's
// copies are known as such whenever they are counted again.
struct HistoryRecord {
  RawRecord r;  // model and place: history string numbers
  std::uint32_t session = 0;
  std::uint32_t parent = 0;
};
static_assert(sizeof(HistoryRecord) == 104);  // stored as it is in memory

// How far a store is committed. A cache that took the store in keeps its mark
// and counts again when the store's is another.
struct HistoryMark {
  std::uint64_t id = 0;       // drawn when the store was begun
  std::uint64_t length = 0;   // bytes of sound entries, from the file's start
  std::uint64_t records = 0;
  std::uint64_t strings = 0;  // in its table, "" not counted
  bool operator==(const HistoryMark&) const = default;
};

// ~/.varnel/history/<source>.hist: every record a source's logs have given,
// kept when the logs are deleted. A header, two commit slots (the later one
// that passes its check holds; an update overwrites the other), then entries
// that are only ever appended, each a string or a record with its own check.
// An append is written and flushed before it is committed, so a run killed
// half way leaves whole entries and at most one cut short past the commit:
// the whole ones are kept, the rest dropped. A file shorter than its commit,
// an entry before it that fails its check, a bad header or another version
// is damage: the file is renamed beside (never deleted) and a new store begun.
class HistoryStore {
 public:
  HistoryStore(const std::filesystem::path& dir, const Source& source);
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Waits (a while) for other runs, as the cache does.
  brindlewick::Status lock();
  // Reads the header and the commit, beginning a store when there is none; a
  // damaged one is set aside and `warning` says so. Fails, saying why, when
  // the store can be neither read nor begun.
  brindlewick::Status open(std::string& warning);
  const HistoryMark& mark() const { return mark_; }
  // Bytes past the commit: an append a run left unfinished, which load() sorts out.
  bool uncommitted() const { return size_ != mark_.length; }
  // Every record, in the order appended, to `record`, read through a window
  // of the file: `strings` ([0] is "") has by then every string the record
  // names. Every entry is checked before any is handed over; whole entries
  // past the commit are committed, and a part entry after them cut off. A
  // damaged store is set aside (and `warning` says so), and the new one's
  // nothing is handed over.
  brindlewick::Status each(std::string& warning, std::vector<std::string>& strings,
                           const std::function<void(const HistoryRecord&)>& record);
  // Appends strings, numbered on from mark().strings + 1, and records that
  // may use them, and commits them.
  brindlewick::Status append(std::span<const std::string> strings, std::span<const HistoryRecord> records);
  // The same a batch at a time, so that a large append is never held whole:
  // each batch's strings are numbered on from the last batch's, and written
  // past the commit; commit_staged() flushes and commits them all. A batch
  // that fails drops every batch staged since the commit.
  brindlewick::Status stage(std::span<const std::string> strings, std::span<const HistoryRecord> records);
  brindlewick::Status commit_staged();

  const std::filesystem::path& path() const { return path_; }

 private:
  brindlewick::Status begin();
  brindlewick::Status set_aside(const std::string& why, std::string& warning);
  brindlewick::Status commit(const HistoryMark& mark);
  brindlewick::Status unstage(const std::string& why);
  std::string header() const;

  std::filesystem::path dir_, path_;
  Tool kind_;
  std::string root_;
  brindlewick::LockFile lock_;
  brindlewick::UniqueFd fd_;
  HistoryMark mark_;
  std::uint64_t seq_ = 0;   // of the slot that holds
  std::uint64_t size_ = 0;  // of the file
  std::uint64_t staged_records_ = 0, staged_strings_ = 0;  // past the commit, written by stage()
};

// The store's file for a source in `dir`: named as the source's cache files are.
std::filesystem::path history_path(const std::filesystem::path& dir, const Source& source);

// What doctor says of a store, each entry checked and nothing changed.
struct HistorySummary {
  bool exists = false;
  std::string problem;       // empty when sound
  std::uint64_t records = 0;  // responses: a later copy of one replaces the earlier
  std::uint64_t bytes = 0;
  std::int64_t first_ms = 0, last_ms = 0;
  std::vector<std::string> set_aside;  // earlier stores set aside beside it, by name
};
HistorySummary summarize_history(const std::filesystem::path& dir, const Source& source);

}  // namespace varnel
