// The collector's reading of the assistants' logs: whatever the assistants
// (or a damaged disk) left in them. The first byte picks the reader, by its
// place in the table of readers (0 Claude Code, 1 Codex, …), the rest is the
// file, read line by line.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "varnel/logs/log_parser.h"
#include "varnel/logs/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto readers = varnel::assistants();
  const varnel::Tool kind = readers[data[0] % readers.size()]->kind;
  const char* body = reinterpret_cast<const char*>(data + 1);
  const std::size_t length = size - 1;

  static const int fd = ::memfd_create("fuzz-log", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, body, length, 0) != static_cast<ssize_t>(length)) {
    std::abort();
  }
  static varnel::LogParser parser;  // one per thread, reused as the collector does
  static varnel::FileParse parse;
  // The memfd is read as the file named by its number in /proc/self/fd.
  static const int fds = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fds < 0) std::abort();
  parser.parse(fds, std::to_string(fd), kind, 0, 0, {}, "fallback-session", length, parse);

  if (parse.unreadable || parse.end_offset > length) std::abort();
  const auto line_feeds = static_cast<std::uint64_t>(std::count(body, body + length, '\n'));
  if (parse.lines < line_feeds || parse.lines > line_feeds + 1) std::abort();
  if (parse.strings.empty() || !parse.strings[0].empty()) std::abort();
  for (const auto& record : parse.records) {
    if (record.model >= parse.strings.size() || record.place >= parse.strings.size()) std::abort();
    // The hour-long writes are a part of the cache writes, whatever a line claims.
    if (record.cache_write_1h > record.cache_write) std::abort();
  }
  return 0;
}
