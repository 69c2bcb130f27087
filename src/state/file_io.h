#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "state/result.h"

namespace brindlewick {

// mkdir -p with mode 0777 before umask. An existing directory is success; an
// existing non-directory fails with that component's error (File exists).
Status make_directories(const std::filesystem::path& dir);

// Our files are small; anything larger was not written by us.
inline constexpr std::size_t kMaxTextFile = 1u << 20;

// A whole regular file (a link to one is followed) of at most kMaxTextFile
// bytes, as UTF-8 text. Otherwise the OS error text, "not a regular file",
// "larger than 1 MiB" or "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const std::filesystem::path& path);

enum class FileMode {
  kPrivate,       // 0600 from the first byte, whatever was there before
  kKeepExisting,  // the replaced file's permission bits, else 0666 before umask
};

// Replaces the file's content atomically: written beside it, flushed, renamed
// over it. A crash leaves the old file or the new one, never half of either.
Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                         FileMode mode);

}  // namespace brindlewick
