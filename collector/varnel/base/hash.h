#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/sha256.h"

namespace varnel {

// A 128-bit content identity: the key on which usage records are
// deduplicated and, written as hex, the record `id` the server sees.
struct Hash128 {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  friend bool operator==(const Hash128&, const Hash128&) = default;
};

struct Hash128Hasher {
  std::size_t operator()(const Hash128& h) const noexcept { return h.lo ^ (h.hi * 0x9e3779b97f4a7c15ULL); }
};

// Builds a hash over several fields; each field is length-prefixed so that
// ("ab","c") and ("a","bc") never collide. A record's id is built for every
// row read: its fields fit in the builder itself, with no allocation.
class HashBuilder {
 public:
  HashBuilder& add(std::string_view bytes);
  HashBuilder& add(std::uint64_t value);
  Hash128 hash128() const;
  std::uint64_t hash64() const;

 private:
  void append(const char* p, std::size_t n);
  std::string_view bytes() const { return spilled_.empty() ? std::string_view(inline_, used_) : spilled_; }

  char inline_[240];
  std::size_t used_ = 0;
  std::string spilled_;  // all of it, once it outgrows inline_
};

std::uint64_t hash64(std::string_view bytes, std::uint64_t seed = 0);
std::string to_hex(const Hash128& h);
std::string to_hex(std::uint64_t v);

// For identities that must not be reversible (the collector id).
using brindlewick::sha256_hex;

}  // namespace varnel
