#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/config.h"
#include "varnel/ledger.h"
#include "varnel/record.h"
#include "varnel/scan.h"

namespace varnel {

// What the cache keeps of a source besides its records: small, checksummed,
// and replaced whole (written beside, renamed over) on every change.
struct Index {
  std::uint64_t log_gen = 0;    // which record log goes with it
  std::uint64_t log_count = 0;  // records in that log that it vouches for
  StringPool strings;
  std::vector<FileEntry> files;
  std::vector<Aggregate> aggregates;   // sorted

  // Sorted by id. Read from the file only when asked for: a run that finds
  // nothing new never needs it.
  std::vector<LedgerEntry>& ledger() const;
  void set_ledger(std::vector<LedgerEntry> entries);

  // Where the undecoded ledger lies (a mapped index file).
  std::shared_ptr<const void> mapping;
  const char* ledger_bytes = nullptr;
  std::size_t ledger_count = 0;

 private:
  mutable std::vector<LedgerEntry> ledger_;
  mutable bool ledger_loaded_ = true;
  friend std::optional<Index> decode_index(std::string_view, Tool, const std::filesystem::path&);
};

std::string encode_index(const Index& index, Tool kind, const std::filesystem::path& root);
// Nothing for any fault: short, another version or source, a bad checksum or index.
std::optional<Index> decode_index(std::string_view bytes, Tool kind, const std::filesystem::path& root);

// The cache files of one source in the cache folder: the index, the
// append-only record log it points into, and a lock that keeps two runs
// from updating them at once. Records in the log carry their own check, so a
// damaged log is noticed when read.
class SourceStore {
 public:
  SourceStore(const std::filesystem::path& cache_dir, const Source& source);
  ~SourceStore();
  SourceStore(const SourceStore&) = delete;
  SourceStore& operator=(const SourceStore&) = delete;

  // Waits (a while) for other runs; false when the cache cannot be used.
  bool lock();

  std::optional<Index> load_index() const;
  bool write_index(const Index& index) const;

  // Maps the log for reading; a longer log (an update that did not finish)
  // is cut back. False when the log is missing or shorter.
  bool open_log(std::uint64_t gen, std::uint64_t count);
  // Record `n` of the open log, or nothing when it fails its check.
  const RawRecord* record(std::uint64_t n) const;
  bool append_log(std::uint64_t gen, std::uint64_t first, const std::vector<RawRecord>& records);
  bool write_log(std::uint64_t gen, const std::vector<RawRecord>& records);
  void close_log();
  void remove_logs_except(std::uint64_t gen) const;

  const std::filesystem::path& index_path() const { return index_path_; }
  std::filesystem::path log_path(std::uint64_t gen) const;

 private:
  void unmap();
  std::filesystem::path dir_;
  std::string stem_;
  std::filesystem::path index_path_;
  const Source& source_;
  int lock_fd_ = -1;
  const char* map_ = nullptr;
  std::size_t map_size_ = 0;
  std::uint64_t gen_ = 0;
  std::uint64_t count_ = 0;
};

constexpr std::size_t kLogHeader = 16;
constexpr std::size_t kLogEntry = sizeof(RawRecord) + 8;

}  // namespace varnel
