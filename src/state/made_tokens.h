#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace brindlewick {

// An upload token the app made itself. Its text lives only in
// ~/.varnel/config.json, which varnel reads; the record keeps its digest, so
// that the app knows the token there as its own without a second copy.
struct MadeToken {
  std::string id;        // the service's, as tokens:create answered it
  std::string endpoint;  // the /ingest address it was made for
  std::string sha256;    // hex digest of the token's text

  bool operator==(const MadeToken&) const = default;
};

std::string token_digest(const std::string& token);

// Never fails: an absent, unreadable or malformed record holds none, so no
// token counts as the app's and none is replaced.
std::vector<MadeToken> load_made_tokens();

// Owner-only (0600), replaced whole; "no HOME" or an OS error text.
Status save_made_tokens(const std::vector<MadeToken>& tokens);

}  // namespace brindlewick
