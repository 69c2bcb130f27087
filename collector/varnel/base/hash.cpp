#include "varnel/base/hash.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace varnel {

HashBuilder& HashBuilder::add(std::string_view bytes) {
  add(static_cast<std::uint64_t>(bytes.size()));
  buf_.append(bytes);
  return *this;
}

HashBuilder& HashBuilder::add(std::uint64_t value) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  buf_.append(b, 8);
  return *this;
}

Hash128 HashBuilder::hash128() const {
  const XXH128_hash_t h = XXH3_128bits(buf_.data(), buf_.size());
  return {h.low64, h.high64};
}

std::uint64_t HashBuilder::hash64() const { return XXH3_64bits(buf_.data(), buf_.size()); }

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
