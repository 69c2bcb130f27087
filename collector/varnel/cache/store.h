#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/lock_file.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "varnel/base/record.h"
#include "varnel/cache/history.h"
#include "varnel/cache/ledger.h"
#include "varnel/logs/config.h"
#include "varnel/logs/scan.h"

namespace varnel {

// What the cache keeps of a source besides its records: small, checksummed,
// and replaced whole (written beside, renamed over) on every change.
struct Index {
  std::uint64_t log_gen = 0;    // which record log goes with it
  std::uint64_t log_count = 0;  // records in that log that it vouches for
  std::uint64_t ids_gen = 0;    // which ledger base goes with it
  std::uint64_t ids_count = 0;  // entries in that base
  std::uint64_t ids_sum = 0;    // and their checksum
  StringPool strings;
  std::vector<FileEntry> files;
  std::vector<LedgerEntry> delta;      // the ledger's changes since its base, sorted by id
  std::vector<Aggregate> aggregates;   // sorted
  // The long-context threshold of each model the sums count, as they were
  // split by: another one now means counting again.
  std::vector<ModelThreshold> thresholds;
  // Claude Code: RecentTokens as the counting left it.
  bool recent_any = false;
  std::int64_t recent_latest = 0;
  std::vector<TimedTokens> recent;     // by time
  // The history store as the counts took it in; another mark means counting again.
  HistoryMark history;
  // Each string's number in the history's table, by its number here; 0: not there yet.
  std::vector<std::uint32_t> history_strings;
};

// "source-<hash of the tool and the folder>": how a source's files are named.
std::string source_stem(const Source& source);

std::string encode_index(const Index& index, Tool kind, const std::filesystem::path& root);
// Nothing for any fault: short, another version or source, a bad checksum or index.
std::optional<Index> decode_index(std::string_view bytes, Tool kind, const std::filesystem::path& root);

// A read-only shared mapping of a file's first bytes, unmapped on every way out.
class Mapping {
 public:
  Mapping() = default;
  // The OS error text when it cannot be mapped.
  static brindlewick::Result<Mapping> of(int fd, std::size_t size);
  ~Mapping() { reset(); }
  Mapping(Mapping&& other) noexcept { *this = std::move(other); }
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }
  void reset();

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// A record log written as a recount goes, so that the records are never all
// held at once: the latest stay in memory, older ones are read back from the
// file when asked for. Without a file (no cache, or writing it failed) every
// record stays in memory instead.
class LogWriter {
 public:
  LogWriter() = default;
  LogWriter(LogWriter&&) = default;
  LogWriter& operator=(LogWriter&&) = default;

  void put(const RawRecord& r);
  // Record `n`, valid until the next call; nothing when it cannot be read back.
  const RawRecord* get(std::uint64_t n);
  std::uint64_t count() const { return on_file_ + mem_.size(); }
  // Writes what is left; fails, saying why, when the log is not whole on disk.
  brindlewick::Status finish();

 private:
  friend class SourceStore;
  void flush();

  brindlewick::UniqueFd fd_;
  std::filesystem::path path_;
  std::uint64_t gen_ = 0;
  std::string error_;
  std::uint64_t on_file_ = 0;            // records [0, on_file_) are written
  std::vector<RawRecord> mem_, last_;    // the records after them, and the batch written last
  RawRecord scratch_{};
};

// The cache files of one source in the cache folder: the index, the
// append-only record log it points into, the ledger base, and a lock that
// keeps two runs from updating them at once. Records in the log carry their
// own check and the base a checksum kept in the index, so damage there is
// noticed when they are read. Failures say why, naming the file.
class SourceStore {
 public:
  SourceStore(const std::filesystem::path& cache_dir, const Source& source);
  SourceStore(const SourceStore&) = delete;
  SourceStore& operator=(const SourceStore&) = delete;

  // Waits (a while) for other runs. Fails, saying why, when the cache
  // cannot be used.
  brindlewick::Status lock();

  // Fails when there is none yet, or it is damaged or another version's.
  brindlewick::Result<Index> load_index() const;
  // The index file's size in bytes; 0 when there is none.
  std::uint64_t index_size() const;
  brindlewick::Status write_index(const Index& index) const;

  // Maps the log for reading; a longer log (an update that did not finish)
  // is cut back. Fails when the log is missing, shorter or another's.
  brindlewick::Status open_log(std::uint64_t gen, std::uint64_t count);
  // Record `n` of the open log, or nothing when it fails its check.
  const RawRecord* record(std::uint64_t n) const;
  // The pages of the open log read so far, let go: they are read again if
  // asked for, from the page cache.
  void forget_log_pages() const;
  brindlewick::Status append_log(std::uint64_t gen, std::uint64_t first, const std::vector<RawRecord>& records);
  // A new log to be written record by record.
  LogWriter start_log(std::uint64_t gen) const;
  void close_log();
  void remove_logs_except(std::uint64_t gen) const;

  // The ledger base: mapped and checked when first asked for.
  brindlewick::Result<std::span<const LedgerEntry>> ids(std::uint64_t gen, std::uint64_t count, std::uint64_t sum);
  // Writes a new base; gives its checksum.
  brindlewick::Result<std::uint64_t> write_ids(std::uint64_t gen, const std::vector<LedgerEntry>& entries) const;
  void remove_ids_except(std::uint64_t gen) const;

  const std::filesystem::path& index_path() const { return index_path_; }
  std::filesystem::path log_path(std::uint64_t gen) const;
  std::filesystem::path ids_path(std::uint64_t gen) const;

 private:
  void remove_except(std::string_view suffix, const std::filesystem::path& keep) const;
  // ".<stem>.tmp-": the index's temporaries, of this version and earlier ones.
  std::string temp_prefix() const;
  void remove_temporaries() const;
  std::filesystem::path dir_;
  std::string stem_;
  std::filesystem::path index_path_;
  const Source& source_;
  brindlewick::LockFile lock_;
  Mapping log_;
  Mapping ids_;
  std::uint64_t gen_ = 0;
  std::uint64_t count_ = 0;
};

constexpr std::size_t kLogHeader = 16;
constexpr std::size_t kLogEntry = sizeof(RawRecord) + 8;

}  // namespace varnel
