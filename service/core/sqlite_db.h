#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/sql.h"

struct sqlite3;

namespace brindlewick::service::sql {

// When the write-ahead log is copied back into the database file.
struct WalLimits {
  int checkpoint_pages = 16384;  // 64 MiB of 4 KiB pages
  // With a background checkpointer: it is woken each time this many pages
  // more are to be copied, so that each of its passes (and syncs) is worth
  // it; and the committing connection copies what is left itself once the
  // log has grown to `inline_pages` (0: never). Only a log copied whole may
  // start again from its beginning, which a checkpointer copying beside a
  // busy writer rarely sees.
  int chunk_pages = 4096;
  int inline_pages = 2 * 16384;
  // The largest the database file may grow, in pages (0: SQLite's own
  // limit); a write past it fails as one on a full disk does.
  int max_pages = 0;
};

// Copies the write-ahead log back into the database file on a thread and
// connection of its own, so that the connection that commits does not stop
// for it. Wakes when a connection made with it commits past the limit.
class Checkpointer {
 public:
  Checkpointer(const std::filesystem::path& file, WalLimits limits);
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Called after each commit of a connection made with it: wakes the
  // thread or copies the log's rest on the caller's thread.
  void committed(sqlite3* db, const char* name, int pages);

 private:
  void run();

  struct State;
  const WalLimits limits_;
  std::unique_ptr<State> state_;
  std::atomic<int> copied_{0};  // frames of the log its last pass left copied
};

// A connection to the SQLite database at `file` (created when missing), in
// WAL mode so that readers and one writer, of any process, run side by side.
// Its connections also know the SQL function record_key(text). With a
// checkpointer, its commits leave the copying back of the log to it.
std::unique_ptr<Connection> open_sqlite(const std::filesystem::path& file, WalLimits limits = {},
                                        std::shared_ptr<Checkpointer> checkpointer = nullptr);

// A record id as the 64-bit key its records are looked up by (FNV-1a):
// stored, so never to change. Ids that share a key are told apart by the
// id itself.
std::int64_t record_key(std::string_view rid);

}  // namespace brindlewick::service::sql
