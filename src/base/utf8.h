#pragma once

#include <string>
#include <string_view>

namespace brindlewick {

bool is_valid_utf8(std::string_view bytes);

// The length of the valid UTF-8 sequence that starts at byte i, or 0 when
// none does (a stray or cut-off byte). Reads nothing past the end.
size_t utf8_sequence_at(std::string_view bytes, size_t i);

// Replaces each maximal invalid subsequence with U+FFFD, so any bytes a child
// process or a peer sends become text without failing.
std::string utf8_lossy(std::string_view bytes);

}  // namespace brindlewick
