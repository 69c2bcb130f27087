#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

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
// over it. A crash leaves the old file or the new one, never half of either,
// and at worst a temporary that remove_stale_temporaries finds.
Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                         FileMode mode);

// The same without flushing anything to disk, for a small file that runs
// rewrite often and that is worth no wait: readers still see the old file or
// the new one whole, but a crash of the machine may lose the new one (and
// leave an empty file, which its readers take for none). The file is 0600.
Status replace_file_unflushed(const std::filesystem::path& path, std::string_view content);

// 16 hex digits from the system's random source.
std::string random_temp_suffix();

struct TempFile {
  UniqueFd fd;
  std::filesystem::path path;
};

// A new file `dir`/<prefix><suffix()>, opened for writing with `mode` (the
// umask applies), never one that already exists. The name is unpredictable,
// so another process can neither squat on it nor, after a crash, have left
// it behind under the same name; a clash only draws another name. Fails with
// the OS error text.
Result<TempFile> create_temp_file(const std::filesystem::path& dir, std::string_view prefix,
                                  mode_t mode,
                                  const std::function<std::string()>& suffix = random_temp_suffix);

// ".<name>.tmp-": how every temporary of write_file_atomic for `path` starts,
// in this version and in earlier ones (which went on "<pid>-<counter>").
std::string temp_prefix(const std::filesystem::path& path);

// A save never takes this long: a temporary older than this was left by a
// process killed mid-save. Its pid says nothing, as it may belong to another
// machine sharing the home folder or to another pid namespace.
inline constexpr std::chrono::minutes kStaleTemporaryAge{10};

// Removes the regular files beside `path` that are named temp_prefix(path)...
// and were last changed at least `older_than` ago. Best effort: errors are
// ignored, and nothing else is touched.
void remove_stale_temporaries(const std::filesystem::path& path,
                              std::chrono::seconds older_than = kStaleTemporaryAge);

}  // namespace brindlewick
