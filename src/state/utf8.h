#pragma once

#include <string>
#include <string_view>

namespace brindlewick {

bool is_valid_utf8(std::string_view bytes);

// Replaces each maximal invalid subsequence with U+FFFD, so any bytes a child
// process or a peer sends become text without failing.
std::string utf8_lossy(std::string_view bytes);

}  // namespace brindlewick
