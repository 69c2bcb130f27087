#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <unordered_set>

#include "base/result.h"
#include "base/unique_fd.h"

namespace varnel {

// What a collector's endpoint has accepted, by upload fingerprint, kept in one
// file: a header, then one block per accepted batch with a checksum of its
// own. Keeping a batch is one append, so a sync stopped after N accepted
// batches (killed, or out of time) still knows those N. Callers hold the sync
// lock: one writer at a time.
class UploadLog {
 public:
  // Opens the file for reading and appending, creating it (and its folder)
  // when absent. A damaged file reads as empty; a block cut short by a write
  // that never finished is dropped. Fails with the OS error text when the
  // file cannot be read or written.
  static brindlewick::Result<UploadLog> open(const std::filesystem::path& file);

  bool contains(std::uint64_t fingerprint) const { return done_.contains(fingerprint); }
  std::size_t size() const { return done_.size(); }

  // Adds one accepted batch: an OS error text when it cannot be written.
  brindlewick::Status append(std::span<const std::uint64_t> fingerprints);

  // Rewrites the file as one block (atomically) once appends have piled up,
  // so that it does not grow a block per batch for ever.
  brindlewick::Status compact();

 private:
  brindlewick::Status rewrite();

  std::filesystem::path file_;
  brindlewick::UniqueFd fd_;
  std::uint64_t end_ = 0;     // bytes of sound content
  std::size_t blocks_ = 0;
  std::unordered_set<std::uint64_t> done_;
};

}  // namespace varnel
