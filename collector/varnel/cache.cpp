#include "varnel/cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "varnel/hash.h"

namespace varnel {
namespace fs = std::filesystem;

namespace {

constexpr char kMagic[8] = {'V', 'A', 'R', 'N', 'E', 'L', 'C', '1'};
constexpr std::uint32_t kVersion = 2;
constexpr std::uint32_t kEndianMark = 0x01020304;

class Writer {
 public:
  void raw(const void* p, std::size_t n) { out_.append(static_cast<const char*>(p), n); }
  template <class T>
  void put(T v) {
    raw(&v, sizeof v);
  }
  void str(std::string_view s) {
    put<std::uint32_t>(static_cast<std::uint32_t>(s.size()));
    raw(s.data(), s.size());
  }
  std::string& bytes() { return out_; }

 private:
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool raw(void* p, std::size_t n) {
    if (n > in_.size() - pos_) return false;
    std::memcpy(p, in_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  template <class T>
  bool get(T& v) {
    return raw(&v, sizeof v);
  }
  bool str(std::string& s) {
    std::uint32_t n;
    if (!get(n) || n > in_.size() - pos_) return false;
    s.assign(in_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  std::size_t left() const { return in_.size() - pos_; }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string encode_cache(const SourceFiles& sf, Tool kind, const fs::path& root) {
  Writer w;
  w.raw(kMagic, sizeof kMagic);
  w.put(kVersion);
  w.put(kEndianMark);
  w.put(static_cast<std::uint32_t>(kind));
  w.str(root.string());
  w.put(static_cast<std::uint32_t>(sf.strings.size()));
  for (const auto& s : sf.strings.all()) w.str(s);
  w.put(static_cast<std::uint32_t>(sf.files.size()));
  for (const auto& f : sf.files) {
    w.str(f.rel);
    w.put(f.dev);
    w.put(f.ino);
    w.put(f.size);
    w.put(f.mtime_ns);
    w.put(f.parsed);
    w.put(f.lines);
    w.put(f.head_hash);
    w.put(f.tail_hash);
    w.put(f.malformed);
    w.put(f.not_utf8);
    w.put(f.first_bad_line);
    w.put(f.session);
    w.put(f.parent);
    w.put(f.model);
    w.put(f.place);
    w.put(static_cast<std::uint8_t>(f.seen_meta));
    w.put(static_cast<std::uint8_t>(f.has_prev));
    for (auto v : f.prev_total) w.put(v);
    w.put(static_cast<std::uint64_t>(f.records.size()));
    w.raw(f.records.data(), f.records.size() * sizeof(RawRecord));
  }
  const std::uint64_t sum = hash64(w.bytes(), 0x7661726e656cULL);
  w.put(sum);
  return std::move(w.bytes());
}

std::optional<SourceFiles> decode_cache(std::string_view bytes, Tool kind, const fs::path& root) {
  if (bytes.size() < sizeof kMagic + 8) return std::nullopt;
  std::uint64_t sum;
  std::memcpy(&sum, bytes.data() + bytes.size() - 8, 8);
  const std::string_view body = bytes.substr(0, bytes.size() - 8);
  if (hash64(body, 0x7661726e656cULL) != sum) return std::nullopt;
  Reader r(body);
  char magic[8];
  std::uint32_t version, endian, k, nstrings, nfiles;
  std::string stored_root;
  if (!r.raw(magic, 8) || std::memcmp(magic, kMagic, 8) != 0) return std::nullopt;
  if (!r.get(version) || version != kVersion || !r.get(endian) || endian != kEndianMark) return std::nullopt;
  if (!r.get(k) || k != static_cast<std::uint32_t>(kind)) return std::nullopt;
  if (!r.str(stored_root) || stored_root != root.string()) return std::nullopt;
  if (!r.get(nstrings) || nstrings == 0 || nstrings > r.left()) return std::nullopt;
  SourceFiles sf;
  for (std::uint32_t i = 0; i < nstrings; ++i) {
    std::string s;
    if (!r.str(s)) return std::nullopt;
    if (i == 0) {
      if (!s.empty()) return std::nullopt;
      continue;
    }
    if (sf.strings.intern(s) != i) return std::nullopt;  // duplicates would shift indexes
  }
  if (!r.get(nfiles) || nfiles > r.left()) return std::nullopt;
  sf.files.resize(nfiles);
  for (auto& f : sf.files) {
    std::uint8_t seen, prev;
    std::uint64_t n;
    if (!r.str(f.rel) || !r.get(f.dev) || !r.get(f.ino) || !r.get(f.size) || !r.get(f.mtime_ns) ||
        !r.get(f.parsed) || !r.get(f.lines) || !r.get(f.head_hash) || !r.get(f.tail_hash) ||
        !r.get(f.malformed) || !r.get(f.not_utf8) || !r.get(f.first_bad_line) || !r.get(f.session) ||
        !r.get(f.parent) || !r.get(f.model) || !r.get(f.place) || !r.get(seen) || !r.get(prev))
      return std::nullopt;
    f.seen_meta = seen != 0;
    f.has_prev = prev != 0;
    for (auto& v : f.prev_total)
      if (!r.get(v)) return std::nullopt;
    if (!r.get(n) || n > r.left() / sizeof(RawRecord)) return std::nullopt;
    f.records.resize(n);
    if (!r.raw(f.records.data(), n * sizeof(RawRecord))) return std::nullopt;
    if (f.session >= nstrings || f.parent >= nstrings || f.model >= nstrings || f.place >= nstrings)
      return std::nullopt;
    for (const auto& rec : f.records)
      if (rec.model >= nstrings || rec.place >= nstrings) return std::nullopt;
  }
  if (r.left() != 0) return std::nullopt;
  return sf;
}

std::optional<SourceFiles> load_cache(const fs::path& file, Tool kind, const fs::path& root) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return decode_cache(data, kind, root);
}

bool save_cache(const fs::path& file, const SourceFiles& sf, Tool kind, const fs::path& root) {
  static std::atomic<unsigned> counter{0};
  const std::string bytes = encode_cache(sf, kind, root);
  const fs::path temp = file.parent_path() / ("." + file.filename().string() + ".tmp-" +
                                              std::to_string(::getpid()) + "-" +
                                              std::to_string(counter.fetch_add(1)));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string_view left = bytes;
  bool ok = true;
  while (!left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temp.c_str(), file.c_str()) != 0) ok = false;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace varnel
