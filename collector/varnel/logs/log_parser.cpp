#include "varnel/logs/log_parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <simdjson.h>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "varnel/base/hash.h"
#include "varnel/logs/reader.h"

namespace varnel {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadSize = 256 << 10;  // bytes read at a time, by each reading thread
constexpr std::size_t kMaxLine = 256u << 20;  // longer lines are skipped as malformed
constexpr std::size_t kPad = simdjson::SIMDJSON_PADDING;

}  // namespace

std::string_view session_id_from_file_name(std::string_view name) {
  // rollout-2025-10-01T10-00-00-<uuid>.jsonl: the uuid is the last 36 characters before ".jsonl".
  if (name.ends_with(".jsonl")) name.remove_suffix(6);
  if (name.size() >= 36) {
    const std::string_view tail = name.substr(name.size() - 36);
    bool uuid = true;
    for (std::size_t i = 0; i < tail.size(); ++i) {
      const char c = tail[i];
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) uuid = false;
    }
    if (uuid) return tail;
  }
  return name;
}

namespace {

bool read_at(int fd, char* p, std::uint64_t n, std::uint64_t from) {
  std::uint64_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(from + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::uint64_t>(r);
  }
  return true;
}

// The bytes at both ends of what a read has passed over, kept as it goes so
// that the edge hashes need no second look at the file.
class Edges {
 public:
  // Starting at `offset`: the bytes before it come from the file.
  bool start(int fd, std::uint64_t offset) {
    end_ = offset;
    const std::uint64_t n = std::min(offset, kEdge);
    head_len_ = tail_len_ = static_cast<std::size_t>(n);
    return n == 0 || (read_at(fd, head_, n, 0) && read_at(fd, tail_, n, offset - n));
  }
  // The next `n` bytes of the file.
  void take(const char* p, std::size_t n) {
    if (end_ < kEdge) {
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, kEdge - end_));
      std::memcpy(head_ + end_, p, k);
      head_len_ = static_cast<std::size_t>(end_) + k;
    }
    if (n >= kEdge) {
      std::memcpy(tail_, p + n - kEdge, kEdge);
      tail_len_ = kEdge;
    } else if (n > 0) {
      const std::size_t keep = std::min<std::size_t>(tail_len_, kEdge - n);
      std::memmove(tail_, tail_ + tail_len_ - keep, keep);
      std::memcpy(tail_ + keep, p, n);
      tail_len_ = keep + n;
    }
    end_ += n;
  }
  std::uint64_t end() const { return end_; }
  void hashes(std::uint64_t& head, std::uint64_t& tail) const {
    const std::size_t n = static_cast<std::size_t>(std::min(end_, kEdge));
    head = hash64(std::string_view(head_, n));
    tail = end_ <= kEdge ? head : hash64(std::string_view(tail_ + tail_len_ - n, n));
  }

 private:
  char head_[kEdge];
  char tail_[kEdge];
  std::size_t head_len_ = 0, tail_len_ = 0;
  std::uint64_t end_ = 0;
};

}  // namespace

struct LogParser::Impl {
  simdjson::ondemand::parser parser;
  std::unique_ptr<char[]> buf;
  std::size_t cap = 0;  // usable bytes; kPad more are allocated
  ReadFile file{parser};
  std::vector<std::unique_ptr<LogReader>> readers;  // by place in assistants(), made when first needed
  LogReader* reader = nullptr;                      // this file's; none for a tool without one
  Edges edges;

  void ensure_capacity(std::size_t want) {
    if (cap >= want && buf) return;
    std::unique_ptr<char[]> bigger(new char[want + kPad]);
    if (buf) std::memcpy(bigger.get(), buf.get(), cap);
    std::memset(bigger.get() + want, 0, kPad);
    buf = std::move(bigger);
    cap = want;
  }

  LogReader* reader_for(Tool kind) {
    const auto all = assistants();
    readers.resize(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i]->kind != kind) continue;
      if (!readers[i]) readers[i] = all[i]->make_reader();
      return readers[i].get();
    }
    return nullptr;
  }

  LineKind line(const char* p, std::size_t len, std::size_t capacity, std::uint64_t line_offset) {
    return reader ? reader->line(file, p, len, capacity, line_offset) : LineKind::kIgnored;
  }

  void note_bad(LineKind k, std::uint64_t line_no) {
    FileParse& out = *file.out;
    if (k == LineKind::kMalformed) ++out.malformed;
    else if (k == LineKind::kNotUtf8) ++out.not_utf8;
    else return;
    if (out.first_bad_line == 0) out.first_bad_line = line_no;
  }
};

LogParser::LogParser() : impl_(std::make_unique<Impl>()) { impl_->ensure_capacity(kReadSize); }
LogParser::~LogParser() = default;

bool edge_hashes(int fd, std::uint64_t parsed, std::uint64_t& head, std::uint64_t& tail) {
  const std::uint64_t n = std::min(parsed, kEdge);
  char buf[kEdge];
  if (!read_at(fd, buf, n, 0)) return false;
  head = hash64(std::string_view(buf, n));
  if (!read_at(fd, buf, n, parsed - n)) return false;
  tail = hash64(std::string_view(buf, n));
  return true;
}

void LogParser::parse(int dir_fd, const std::string& rel, Tool kind, std::uint64_t offset, std::uint64_t lines_before,
                      const CodexState& state, std::string_view fallback_session, std::uint64_t until, FileParse& out,
                      const std::string& path) {
  Impl& m = *impl_;
  out.records.clear();
  out.strings.clear();
  out.codex = state;
  out.end_offset = offset;
  out.lines = lines_before;
  out.malformed = out.not_utf8 = 0;
  out.first_bad_line = 0;
  out.head_hash = out.tail_hash = 0;
  out.edges_ok = out.unreadable = false;
  out.error.clear();
  out.strings.emplace_back();
  m.file.out = &out;
  m.file.rel = rel;
  m.file.fallback_session = fallback_session;
  m.file.strings.clear();
  m.reader = m.reader_for(kind);
  if (m.reader) m.reader->begin(m.file);
  if (m.reader && is_database(kind, rel)) {
    // Read whole, never continued: its size is what was found of it, the
    // edges stand for nothing.
    m.reader->read_database(m.file, (path.empty() ? rel : path).c_str());
    out.end_offset = until;
    out.edges_ok = true;
    m.file.out = nullptr;
    return;
  }
  // One JSON document: its line feeds end no record, so it goes to the
  // reader whole, as a final line without its line feed.
  const bool whole = read_whole(kind, rel);

  const brindlewick::UniqueFd file(::openat(dir_fd, rel.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = file.get();
  Edges& edges = m.edges;
  if (!file || (offset > 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)) {
    out.unreadable = true;
    out.error = brindlewick::os_error_text(errno);
    m.file.out = nullptr;
    return;
  }
  // Only running totals are dated by the file's time; for the rest it is a call saved per file.
  m.file.mtime_ms = 0;
  if (const Assistant* a = assistant(kind); a && a->running_totals) {
    struct stat st;
    if (::fstat(fd, &st) == 0)
      m.file.mtime_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  }
  // A file cut short since it was found: its edges are looked at once more below.
  const bool edges_known = edges.start(fd, offset);
  // One read takes a short file whole: no hint is worth its call then.
  if (until < offset || until - offset > kReadSize) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::size_t have = 0;          // bytes held in the buffer
  std::uint64_t buf_pos = offset;  // file offset of buf[0]; every byte before it went through `edges`
  bool skipping = false;         // inside an over-long line, dropping bytes up to its end
  for (;;) {
    if (have == m.cap) {
      // No line end in a full buffer: grow it, or give up on this line.
      if (m.cap < kMaxLine) {
        m.ensure_capacity(std::min(m.cap * 2, kMaxLine));
      } else {
        skipping = true;
        edges.take(m.buf.get(), have);
        buf_pos += have;
        have = 0;
      }
    }
    // Up to the size the file was found with; what was added since is read next time.
    std::size_t want = m.cap - have;
    const std::uint64_t read_to = buf_pos + have;
    if (until >= read_to && until - read_to < want) want = static_cast<std::size_t>(until - read_to);
    const ssize_t n = want == 0 ? 0 : ::read(fd, m.buf.get() + have, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.unreadable = true;
      out.error = brindlewick::os_error_text(errno);
      break;
    }
    if (n == 0) {
      // End of file: a final line without its line feed counts once it is
      // whole JSON; otherwise it is probably still being written.
      if (have > 0 && !skipping) {
        const char* p = m.buf.get();
        const LineKind k = m.line(p, have, m.cap + kPad, buf_pos);
        if (k != LineKind::kMalformed && k != LineKind::kNotUtf8) {
          out.end_offset = buf_pos + have;
          ++out.lines;
          edges.take(p, have);
        }
      }
      break;
    }
    have += static_cast<std::size_t>(n);
    if (whole) continue;
    char* const base = m.buf.get();
    char* p = base;
    char* const end = base + have;
    for (;;) {
      char* nl = static_cast<char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (!nl) break;
      ++out.lines;
      const std::uint64_t line_offset = buf_pos + static_cast<std::uint64_t>(p - base);
      if (skipping) {
        skipping = false;
        m.note_bad(LineKind::kMalformed, out.lines);
      } else {
        const std::size_t len = static_cast<std::size_t>(nl - p);
        const std::size_t capacity = static_cast<std::size_t>(base + m.cap + kPad - p);
        m.note_bad(m.line(p, len, capacity, line_offset), out.lines);
      }
      p = nl + 1;
      out.end_offset = buf_pos + static_cast<std::uint64_t>(p - base);
    }
    const std::size_t consumed = static_cast<std::size_t>(p - base);
    if (skipping) {
      edges.take(base, have);
      buf_pos += have;
      have = 0;
    } else if (consumed > 0) {
      edges.take(base, consumed);
      std::memmove(base, p, have - consumed);
      have -= consumed;
      buf_pos += consumed;
    }
  }
  if (!out.unreadable) {
    // The edges end where the read ended, but for an over-long line the file
    // ended in (or a file cut short): then they are read again.
    if (edges_known && edges.end() == out.end_offset) {
      edges.hashes(out.head_hash, out.tail_hash);
      out.edges_ok = true;
    } else {
      out.edges_ok = edge_hashes(fd, out.end_offset, out.head_hash, out.tail_hash);
    }
  }
  if (m.cap > 4 * kReadSize) {
    m.buf.reset();
    m.cap = 0;
    m.ensure_capacity(kReadSize);
  }
  m.file.out = nullptr;
}

}  // namespace varnel
