/*
 * Decides where valid UTF-8 sequences begin and end; checking, measuring and repairing text all
 * rest on valid_sequence. Callers step by its result or, when repairing, by the count it leaves in
 * `bad`.
 */
#include "base/utf8.h"

#include <cstdint>

namespace brindlewick {
namespace {

// Length of the valid sequence starting at i, or 0 with `bad` set to how many
// bytes form the maximal invalid prefix (at least 1).
size_t valid_sequence(std::string_view s, size_t i, size_t& bad) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  // Only the first continuation byte has a narrower range: E0 and F0 would otherwise admit
  // overlong forms, ED surrogates, and F4 values above U+10FFFF.
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const uint8_t t = b(i + k);
    const uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (t < min || t > max) return 0;
    // The lead and k continuation bytes fit so far. For E2 82 41 this leaves 2, so utf8_lossy
    // writes one U+FFFD and then reads 41 as "A".
    bad = k + 1;
  }
  return need + 1;
}

}  // namespace

size_t utf8_sequence_at(std::string_view bytes, size_t i) {
  size_t bad;
  return i < bytes.size() ? valid_sequence(bytes, i, bad) : 0;
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t bad;
    const size_t n = valid_sequence(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t bad;
    const size_t n = valid_sequence(bytes, i, bad);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

}  // namespace brindlewick
