#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "varnel/scan.h"

namespace varnel {

// The binary cache of one source. Any fault (missing, short, another
// version, another source, a bad checksum or index) reads as nothing.
std::optional<SourceFiles> load_cache(const std::filesystem::path& file, Tool kind,
                                      const std::filesystem::path& root);
std::string encode_cache(const SourceFiles& files, Tool kind, const std::filesystem::path& root);
std::optional<SourceFiles> decode_cache(std::string_view bytes, Tool kind, const std::filesystem::path& root);

// Written beside and renamed over, so a reader sees the old cache or the new
// one; not flushed to disk, since a cache lost in a crash is only rebuilt.
bool save_cache(const std::filesystem::path& file, const SourceFiles& files, Tool kind,
                const std::filesystem::path& root);

}  // namespace varnel
