#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "varnel/base/diagnostics.h"
#include "varnel/base/record.h"
#include "varnel/cache/ledger.h"
#include "varnel/logs/config.h"
#include "varnel/logs/scan.h"

namespace varnel {

struct CollectOptions {
  std::filesystem::path cache_dir;  // empty: read everything, keep nothing
  // Where every record read is kept for good, so that a log deleted keeps its
  // usage; empty: the logs alone count.
  std::filesystem::path history_dir;
  unsigned threads = 2;
  std::uint64_t shared_from = 8u << 20;  // bytes to read below which one thread reads them all
  Progress progress;                // called from the calling thread now and then
  bool want_records = false;        // also hand back every counted record
  // Each model's long-context threshold, by which the sums are split; none:
  // no model has a tier. The cache counts again when one changes.
  LongContextThresholds long_context;
};

struct ScanReport {
  std::uint64_t files = 0;        // log files found
  std::uint64_t files_read = 0;   // read in full or in part on this run
  std::uint64_t bytes_read = 0;
  bool cache_used = false;        // a sound cache was found
  bool cache_written = false;
  bool recounted = false;         // every record was counted again (a file went or changed)
};

// A source's usage, each response counted once.
struct SourceData {
  StringPool strings;
  std::vector<Aggregate> aggregates;
  std::vector<RawRecord> records;  // by time, when asked for
  RateLimits limits;               // Codex: the latest any file gave
  // Claude Code: the counted records from the hour five hours before the
  // latest on, summed by instant, by time.
  std::vector<TimedTokens> recent;
};

// Finds the source's log files, reads what is new since the cache, counts it
// and updates the cache. Every count from the start takes the history in
// first, as if it were one more file, and what the count takes from the logs
// that the history lacks is added to it. Claude Code records sharing an id keep their final
// (largest) figures; Codex events that a fork copied from its parent do not
// count, nor does an event read twice. Never fails: what cannot be read is
// counted in `diag`.
SourceData collect_source(const Source& source, const CollectOptions& options, Diagnostics& diag,
                          ScanReport* report = nullptr);

}  // namespace varnel
