#pragma once

#include <cstdint>
#include <memory>
#include <simdjson.h>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "varnel/logs/config.h"
#include "varnel/logs/log_parser.h"

namespace varnel {

enum class LineKind { kEmpty, kIgnored, kRecord, kMalformed, kNotUtf8 };

inline LineKind classify(simdjson::error_code e) {
  return e == simdjson::UTF8_ERROR ? LineKind::kNotUtf8 : LineKind::kMalformed;
}

inline bool is_blank(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  return true;
}

// The file being read, as the line loop shares it with a reader.
struct ReadFile {
  explicit ReadFile(simdjson::ondemand::parser& p) : parser(p) {}

  simdjson::ondemand::parser& parser;
  FileParse* out = nullptr;
  std::string_view rel;               // names records that have no id of their own
  std::string_view fallback_session;  // the session id the file's name gives, if any
  std::int64_t mtime_ms = 0;          // when the file was last written, once it is open

  // The index of `s` in out->strings, added when new.
  std::uint32_t intern(std::string_view s) {
    if (s.empty()) return 0;
    auto it = strings.find(s);
    if (it != strings.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(out->strings.size());
    out->strings.emplace_back(s);
    strings.emplace(out->strings.back(), id);
    return id;
  }

  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> strings;
};

// A line that should be one JSON object: kRecord once `obj` holds it, else
// what the line is (empty, malformed, not UTF-8). `doc` must outlive `obj`.
inline LineKind object_of(ReadFile& file, const char* p, std::size_t len, std::size_t capacity,
                          simdjson::ondemand::document& doc, simdjson::ondemand::object& obj) {
  if (is_blank(p, len)) return LineKind::kEmpty;
  if (auto e = file.parser.iterate(p, len, capacity).get(doc)) return classify(e);
  if (auto e = doc.get_object().get(obj)) return classify(e);
  return LineKind::kRecord;
}

// Turns one assistant's log lines into usage records. One per reading
// thread, reused from file to file.
class LogReader {
 public:
  virtual ~LogReader() = default;
  // Before a file's first line; `file.out` holds what an earlier read left.
  virtual void begin(ReadFile& file) = 0;
  // One line without its line feed; `capacity` bytes from `p` are readable,
  // the parser's padding included.
  virtual LineKind line(ReadFile& file, const char* p, std::size_t len, std::size_t capacity,
                        std::uint64_t line_offset) = 0;
  // A file Assistant::database names, at `path`, read whole by the reader
  // itself instead of line by line: its records go to `file.out`, each of its
  // rows counted in `lines` and, when bad, in `malformed`; one that cannot be
  // read sets `unreadable` and `error`.
  virtual void read_database(ReadFile& file, const char* path) {
    (void)path;
    file.out->unreadable = true;
    file.out->error = "no reader for a database";
  }
};

// A folder of logs inside a source's folder.
struct LogFolder {
  std::string_view path;
  bool nested = false;  // files at any depth below it, else only its own
  bool (*wanted)(std::string_view file_name) = nullptr;
};

// An assistant whose logs varnel reads: where they are and who reads them.
struct Assistant {
  Tool kind = Tool::kUnknown;
  std::string_view tool;  // config.json's "tool"
  std::string_view name;  // the default configuration's source
  std::string_view dir;
  std::span<const LogFolder> folders;
  std::unique_ptr<LogReader> (*make_reader)() = nullptr;
  // Files that are one JSON document each, rewritten whole when they change:
  // handed to the reader as one line, and read again from the start
  // whenever they change, never from where the last read stopped.
  bool (*document)(std::string_view file_name) = nullptr;
  // Set, it names the folder that takes home's place in `dir`.
  std::string_view home_env = {};
  // In the default configuration only when its folder exists, so that
  // those who do not use it see the sources they always did.
  bool default_when_present = false;
  // The first of these that is set names the folder itself, in `dir`'s place.
  std::span<const std::string_view> dir_env = {};
  // The start of `dir` that `home_env` stands for, when it is not home
  // itself ("~/.local/share" for $XDG_DATA_HOME, which counts only as an
  // absolute path, as the XDG base folders do).
  std::string_view home_env_for = {};
  // Databases (SQLite) the reader opens itself (LogReader::read_database),
  // read again whole whenever they or their write-ahead log change.
  bool (*database)(std::string_view file_name) = nullptr;
  // Its documents hold running totals: each read adds what grew since the
  // read before, so a read keeps the file's earlier records and hands the
  // reader the totals it last saw (FileParse::codex).
  bool running_totals = false;
};

// Every assistant, in the default configuration's order.
std::span<const Assistant* const> assistants();
// nullptr for a tool that has none.
const Assistant* assistant(Tool kind);
const Assistant* assistant_named(std::string_view tool);

}  // namespace varnel
