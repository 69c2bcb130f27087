#pragma once

#include <vector>

#include "varnel/config.h"
#include "varnel/record.h"
#include "varnel/scan.h"

namespace varnel {

// The source's usage with every response counted once: Claude Code records
// sharing an id across files keep their final (largest) figures; Codex events
// that a forked session copied from its parent are dropped, and an event seen
// in two files of one session counts once. Sorted by time, then id.
std::vector<RawRecord> final_records(const SourceFiles& files, Tool kind);

}  // namespace varnel
