#include "varnel/base/hash.h"

#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace varnel {

void HashBuilder::append(const char* p, std::size_t n) {
  if (spilled_.empty() && used_ + n <= sizeof inline_) {
    if (n > 0) std::memcpy(inline_ + used_, p, n);
    used_ += n;
    return;
  }
  if (spilled_.empty()) spilled_.assign(inline_, used_);
  spilled_.append(p, n);
}

HashBuilder& HashBuilder::add(std::string_view bytes) {
  add(static_cast<std::uint64_t>(bytes.size()));
  append(bytes.data(), bytes.size());
  return *this;
}

HashBuilder& HashBuilder::add(std::uint64_t value) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  append(b, 8);
  return *this;
}

Hash128 HashBuilder::hash128() const {
  const std::string_view b = bytes();
  const XXH128_hash_t h = XXH3_128bits(b.data(), b.size());
  return {h.low64, h.high64};
}

std::uint64_t HashBuilder::hash64() const {
  const std::string_view b = bytes();
  return XXH3_64bits(b.data(), b.size());
}

std::uint64_t hash64(std::string_view bytes, std::uint64_t seed) {
  return XXH3_64bits_withSeed(bytes.data(), bytes.size(), seed);
}

std::string to_hex(std::uint64_t v) {
  static const char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = digits[v & 0xf];
    v >>= 4;
  }
  return out;
}

std::string to_hex(const Hash128& h) { return to_hex(h.hi) + to_hex(h.lo); }

}  // namespace varnel
