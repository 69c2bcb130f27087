// The cache's files for one source: the checksummed index, the record log
// (mapped, appended under a lock) and the ledger's id base. Only bytes on disk
// live here; what they mean to a count is collect.cpp's.

#include "varnel/cache/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include "base/file_io.h"
#include "base/lock_file.h"
#include "base/os_error.h"
#include "varnel/base/hash.h"

namespace varnel {
namespace fs = std::filesystem;
using brindlewick::fail;
using brindlewick::Result;
using brindlewick::Status;
using brindlewick::UniqueFd;

namespace {

constexpr char kIndexMagic[8] = {'V', 'A', 'R', 'N', 'E', 'L', 'I', '1'};
constexpr char kLogMagic[8] = {'V', 'A', 'R', 'N', 'E', 'L', 'L', '1'};
constexpr char kIdsMagic[8] = {'V', 'A', 'R', 'N', 'E', 'L', 'D', '1'};
// Raised whenever a log file yields other records, so that every file is read
// again rather than kept as an older version counted it, and whenever the
// index's own layout or the meaning of its fields (the edge hashes) changes.
constexpr std::uint32_t kVersion = 11;
constexpr std::uint32_t kEndianMark = 0x01020304;
constexpr std::uint64_t kSeed = 0x7661726e656cULL;

class Writer {
 public:
  // An empty vector's data() may be null, which memcpy and append must never see.
  void raw(const void* p, std::size_t n) {
    if (n > 0) out_.append(static_cast<const char*>(p), n);
  }
  template <class T>
  void put(T v) {
    raw(&v, sizeof v);
  }
  void str(std::string_view s) {
    put<std::uint32_t>(static_cast<std::uint32_t>(s.size()));
    raw(s.data(), s.size());
  }
  template <class T>
  void array(const std::vector<T>& v) {
    put<std::uint64_t>(v.size());
    raw(v.data(), v.size() * sizeof(T));
  }
  std::string& bytes() { return out_; }
  void reserve(std::size_t n) { out_.reserve(n); }

 private:
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  // Called a few dozen times for each file of a large index: inlined, it costs a copy.
  [[gnu::always_inline]] bool raw(void* p, std::size_t n) {
    if (n > in_.size() - pos_) return false;
    if (n == 0) return true;
    std::memcpy(p, in_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  template <class T>
  [[gnu::always_inline]] bool get(T& v) {
    return raw(&v, sizeof v);
  }
  bool str(std::string& s) {
    std::uint32_t n;
    if (!get(n) || n > in_.size() - pos_) return false;
    s.assign(in_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  template <class T>
  bool array(std::vector<T>& v) {
    std::uint64_t n;
    if (!get(n) || n > left() / sizeof(T)) return false;
    v.resize(n);
    return raw(v.data(), n * sizeof(T));
  }
  std::size_t left() const { return in_.size() - pos_; }
  const char* here() const { return in_.data() + pos_; }
  void skip(std::size_t n) { pos_ += n; }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
};

Status write_all(int fd, const char* p, std::size_t n, off_t at) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail(brindlewick::os_error_text(errno));
    if (w == 0) return fail("nothing was written");
    p += w;
    n -= static_cast<std::size_t>(w);
    at += w;
  }
  return {};
}

// close(2) can report a write that failed late (a full disk over NFS).
Status close_fd(UniqueFd& fd) {
  if (::close(fd.release()) != 0) return fail(brindlewick::os_error_text(errno));
  return {};
}

// Field by field: the structures have padding, whose bytes are not ours to write.
void put_window(Writer& w, const LimitWindow& x) {
  w.put(static_cast<std::uint8_t>(x.present));
  w.put(x.used_percent);
  w.put(x.minutes);
  w.put(static_cast<std::uint8_t>(x.has_resets));
  w.put(x.resets_ms);
}

// Most files never saw any: for them one byte.
void put_limits(Writer& w, const RateLimits& x) {
  w.put(static_cast<std::uint8_t>(x.seen));
  if (!x.seen) return;
  w.put(x.observed_ms);
  put_window(w, x.primary);
  put_window(w, x.secondary);
}

bool get_window(Reader& r, LimitWindow& x) {
  std::uint8_t present, has_resets;
  if (!r.get(present) || !r.get(x.used_percent) || !r.get(x.minutes) || !r.get(has_resets) || !r.get(x.resets_ms))
    return false;
  x.present = present != 0;
  x.has_resets = has_resets != 0;
  return true;
}

bool get_limits(Reader& r, RateLimits& x) {
  std::uint8_t seen;
  if (!r.get(seen)) return false;
  x.seen = seen != 0;
  return !x.seen || (r.get(x.observed_ms) && get_window(r, x.primary) && get_window(r, x.secondary));
}

std::string log_entries(std::uint64_t gen, const std::vector<RawRecord>& records) {
  std::string out;
  out.resize(records.size() * kLogEntry);
  char* p = out.data();
  for (const auto& r : records) {
    std::memcpy(p, &r, sizeof r);
    const std::uint64_t check = hash64(std::string_view(p, sizeof r), gen);
    std::memcpy(p + sizeof r, &check, 8);
    p += kLogEntry;
  }
  return out;
}

}  // namespace

std::string encode_index(const Index& ix, Tool kind, const fs::path& root) {
  Writer w;
  // Room for it all at once: a large index grown by doubling is copied and touched twice over.
  std::size_t room = 256 + root.string().size() + ix.delta.size() * sizeof(LedgerEntry) +
                     ix.aggregates.size() * sizeof(Aggregate) + ix.recent.size() * sizeof(TimedTokens) +
                     ix.history_strings.size() * 4 + ix.thresholds.size() * 16;
  for (const auto& s : ix.strings.all()) room += 4 + s.size();
  for (const auto& f : ix.files) room += 256 + f.rel.size() + f.ranges.size() * sizeof(Range);
  w.reserve(room);
  w.raw(kIndexMagic, sizeof kIndexMagic);
  w.put(kVersion);
  w.put(kEndianMark);
  w.put(static_cast<std::uint32_t>(kind));
  w.str(root.string());
  w.put(ix.log_gen);
  w.put(ix.log_count);
  w.put(ix.ids_gen);
  w.put(ix.ids_count);
  w.put(ix.ids_sum);
  w.put(static_cast<std::uint32_t>(ix.strings.size()));
  for (const auto& s : ix.strings.all()) w.str(s);
  w.put(static_cast<std::uint64_t>(ix.files.size()));
  for (const auto& f : ix.files) {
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
    static const CarriedState kNone;
    const CarriedState& c = f.carried ? *f.carried : kNone;
    w.put(c.model);
    w.put(c.place);
    w.put(static_cast<std::uint8_t>(c.seen_meta));
    w.put(static_cast<std::uint8_t>(c.has_prev));
    for (auto v : c.prev_total) w.put(v);
    put_limits(w, c.limits);
    w.array(f.ranges);
  }
  w.array(ix.delta);
  w.array(ix.aggregates);
  w.put(static_cast<std::uint64_t>(ix.thresholds.size()));
  for (const auto& t : ix.thresholds) {
    w.put(t.model);
    w.put(t.above);
  }
  w.put(static_cast<std::uint8_t>(ix.recent_any));
  w.put(ix.recent_latest);
  w.array(ix.recent);
  w.put(ix.history.id);
  w.put(ix.history.length);
  w.put(ix.history.records);
  w.put(ix.history.strings);
  w.array(ix.history_strings);
  const std::uint64_t sum = hash64(w.bytes(), kSeed);
  w.put(sum);
  return std::move(w.bytes());
}

std::optional<Index> decode_index(std::string_view bytes, Tool kind, const fs::path& root) {
  if (bytes.size() < sizeof kIndexMagic + 8) return std::nullopt;
  std::uint64_t sum;
  std::memcpy(&sum, bytes.data() + bytes.size() - 8, 8);
  const std::string_view body = bytes.substr(0, bytes.size() - 8);
  if (hash64(body, kSeed) != sum) return std::nullopt;
  Reader r(body);
  char magic[8];
  std::uint32_t version, endian, k, nstrings;
  std::uint64_t nfiles;
  std::string stored_root;
  if (!r.raw(magic, 8) || std::memcmp(magic, kIndexMagic, 8) != 0) return std::nullopt;
  if (!r.get(version) || version != kVersion || !r.get(endian) || endian != kEndianMark) return std::nullopt;
  if (!r.get(k) || k != static_cast<std::uint32_t>(kind)) return std::nullopt;
  if (!r.str(stored_root) || stored_root != root.string()) return std::nullopt;
  Index ix;
  if (!r.get(ix.log_gen) || !r.get(ix.log_count) || !r.get(ix.ids_gen) || !r.get(ix.ids_count) || !r.get(ix.ids_sum))
    return std::nullopt;
  if (!r.get(nstrings) || nstrings == 0 || nstrings > r.left()) return std::nullopt;
  for (std::uint32_t i = 0; i < nstrings; ++i) {
    std::string s;
    if (!r.str(s)) return std::nullopt;
    if (i == 0) {
      if (!s.empty()) return std::nullopt;
      continue;
    }
    if (ix.strings.intern(s) != i) return std::nullopt;  // a duplicate would shift the indexes
  }
  // Each file's entry takes this many bytes at least: a count past that is damage.
  constexpr std::size_t kLeastPerFile = 4 + 9 * 8 + 6 * 4 + 2 + 6 * 8 + 1 + 8;
  if (!r.get(nfiles) || nfiles > r.left() / kLeastPerFile) return std::nullopt;
  ix.files.reserve(nfiles);
  for (std::uint64_t i = 0; i < nfiles; ++i) {
    FileEntry& f = ix.files.emplace_back();
    CarriedState c;
    std::uint8_t seen, prev;
    if (!r.str(f.rel) || !r.get(f.dev) || !r.get(f.ino) || !r.get(f.size) || !r.get(f.mtime_ns) || !r.get(f.parsed) ||
        !r.get(f.lines) || !r.get(f.head_hash) || !r.get(f.tail_hash) || !r.get(f.malformed) || !r.get(f.not_utf8) ||
        !r.get(f.first_bad_line) || !r.get(f.session) || !r.get(f.parent) || !r.get(c.model) || !r.get(c.place) ||
        !r.get(seen) || !r.get(prev))
      return std::nullopt;
    c.seen_meta = seen != 0;
    c.has_prev = prev != 0;
    for (auto& v : c.prev_total)
      if (!r.get(v)) return std::nullopt;
    if (!get_limits(r, c.limits)) return std::nullopt;
    if (!r.array(f.ranges)) return std::nullopt;
    if (f.session >= nstrings || f.parent >= nstrings || c.model >= nstrings || c.place >= nstrings)
      return std::nullopt;
    for (const auto& range : f.ranges)
      if (range.first > ix.log_count || range.count > ix.log_count - range.first) return std::nullopt;
    if (c.any()) f.carried = std::make_unique<CarriedState>(c);
  }
  std::uint8_t recent_any;
  std::uint64_t nthresholds;
  if (!r.array(ix.delta) || !r.array(ix.aggregates) || !r.get(nthresholds) || nthresholds > r.left())
    return std::nullopt;
  ix.thresholds.resize(nthresholds);
  for (auto& t : ix.thresholds)
    if (!r.get(t.model) || !r.get(t.above) || t.model >= nstrings) return std::nullopt;
  if (!r.get(recent_any) || !r.get(ix.recent_latest) || !r.array(ix.recent)) return std::nullopt;
  if (!r.get(ix.history.id) || !r.get(ix.history.length) || !r.get(ix.history.records) || !r.get(ix.history.strings) ||
      !r.array(ix.history_strings) || r.left() != 0)
    return std::nullopt;
  if (ix.history_strings.size() > nstrings) return std::nullopt;
  for (auto n : ix.history_strings)
    if (n > ix.history.strings) return std::nullopt;
  ix.recent_any = recent_any != 0;
  for (std::size_t i = 1; i < ix.recent.size(); ++i)
    if (ix.recent[i - 1].ts_ms >= ix.recent[i].ts_ms) return std::nullopt;
  for (std::size_t i = 0; i < ix.delta.size(); ++i) {
    if (ix.delta[i].number() >= ix.log_count) return std::nullopt;
    if (i > 0 && ix.delta[i - 1].id >= ix.delta[i].id) return std::nullopt;
  }
  for (const auto& a : ix.aggregates)
    if (a.model >= nstrings || a.place >= nstrings || a.long_context > 1) return std::nullopt;
  return ix;
}

Result<Mapping> Mapping::of(int fd, std::size_t size) {
  void* m = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) return fail(brindlewick::os_error_text(errno));
  Mapping out;
  out.data_ = static_cast<const char*>(m);
  out.size_ = size;
  return out;
}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void Mapping::reset() {
  if (data_) ::munmap(const_cast<char*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

std::string source_stem(const Source& source) {
  return "source-" + to_hex(HashBuilder().add(source.tool).add(source.root.string()).hash64());
}

SourceStore::SourceStore(const fs::path& cache_dir, const Source& source) : dir_(cache_dir), source_(source) {
  stem_ = source_stem(source);
  index_path_ = dir_ / (stem_ + ".idx");
}

fs::path SourceStore::ids_path(std::uint64_t gen) const { return dir_ / (stem_ + "-" + std::to_string(gen) + ".ids"); }

Result<std::span<const LedgerEntry>> SourceStore::ids(std::uint64_t gen, std::uint64_t count, std::uint64_t sum) {
  ids_.reset();
  if (count == 0) return std::span<const LedgerEntry>();
  const fs::path path = ids_path(gen);
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(path.string() + ": " + brindlewick::os_error_text(errno));
  const std::size_t want = kLogHeader + count * sizeof(LedgerEntry);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(path.string() + ": " + brindlewick::os_error_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) != want) return fail(path.string() + ": not the size the index says");
  auto mapped = Mapping::of(fd.get(), want);
  if (!mapped) return fail(path.string() + ": " + mapped.error());
  ids_ = std::move(*mapped);
  const std::string_view body(ids_.data() + kLogHeader, want - kLogHeader);
  if (std::memcmp(ids_.data(), kIdsMagic, 8) != 0 || std::memcmp(ids_.data() + 8, &gen, 8) != 0 ||
      hash64(body, gen) != sum)
    return fail(path.string() + ": damaged");
  return std::span<const LedgerEntry>(reinterpret_cast<const LedgerEntry*>(ids_.data() + kLogHeader), count);
}

Result<std::uint64_t> SourceStore::write_ids(std::uint64_t gen, const std::vector<LedgerEntry>& entries) const {
  const fs::path path = ids_path(gen);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return fail("cannot write " + path.string() + ": " + brindlewick::os_error_text(errno));
  std::string header(kIdsMagic, 8);
  header.append(reinterpret_cast<const char*>(&gen), 8);
  const char* body = reinterpret_cast<const char*>(entries.data());
  const std::size_t n = entries.size() * sizeof(LedgerEntry);
  auto written = write_all(fd.get(), header.data(), header.size(), 0);
  if (written) written = write_all(fd.get(), body, n, kLogHeader);
  if (written) written = close_fd(fd);
  if (!written) {
    ::unlink(path.c_str());
    return fail("cannot write " + path.string() + ": " + written.error());
  }
  return hash64(std::string_view(body, n), gen);
}

void SourceStore::remove_ids_except(std::uint64_t gen) const { remove_except(".ids", ids_path(gen)); }

fs::path SourceStore::log_path(std::uint64_t gen) const { return dir_ / (stem_ + "-" + std::to_string(gen) + ".log"); }

Status SourceStore::lock() {
  if (auto made = brindlewick::make_directories(dir_); !made)
    return fail("cannot use the cache folder " + dir_.string() + ": " + made.error());
  // Another run updates the same cache: wait for it, but not for ever.
  auto held =
      brindlewick::LockFile::acquire(dir_ / (stem_ + ".lock"), std::chrono::seconds(20), std::chrono::milliseconds(5));
  if (!held && held.error().kind == brindlewick::LockFailure::kOpen)
    return fail("cannot use the cache folder " + dir_.string() + ": " + brindlewick::os_error_text(held.error().error));
  if (!held) return fail("the cache folder " + dir_.string() + " stayed busy with another run for 20 s");
  lock_ = std::move(*held);
  // Temporaries are written under the lock: any there now are of runs that died half way.
  remove_temporaries();
  return {};
}

std::uint64_t SourceStore::index_size() const {
  struct stat st;
  return ::stat(index_path_.c_str(), &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

Result<Index> SourceStore::load_index() const {
  // Mapped, not read: a large index is then neither zeroed nor copied first.
  const UniqueFd fd(::open(index_path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(index_path_.string() + ": " + brindlewick::os_error_text(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(index_path_.string() + ": " + brindlewick::os_error_text(errno));
  if (st.st_size <= 0) return fail(index_path_.string() + ": damaged, or another version's");
  auto mapped = Mapping::of(fd.get(), static_cast<std::size_t>(st.st_size));
  if (!mapped) return fail(index_path_.string() + ": " + mapped.error());
  auto ix = decode_index(std::string_view(mapped->data(), mapped->size()), source_.kind, source_.root);
  if (!ix) return fail(index_path_.string() + ": damaged, or another version's");
  return std::move(*ix);
}

Status SourceStore::write_index(const Index& index) const {
  // Written beside and renamed over; not flushed to disk: a cache lost in a
  // crash is only rebuilt.
  const std::string bytes = encode_index(index, source_.kind, source_.root);
  auto created = brindlewick::create_temp_file(dir_, temp_prefix(), 0600);
  if (!created) return fail("cannot write " + index_path_.string() + ": " + created.error());
  UniqueFd fd = std::move(created->fd);
  const fs::path temp = std::move(created->path);
  auto written = write_all(fd.get(), bytes.data(), bytes.size(), 0);
  if (written) written = close_fd(fd);
  if (written && ::rename(temp.c_str(), index_path_.c_str()) != 0) written = fail(brindlewick::os_error_text(errno));
  if (!written) {
    ::unlink(temp.c_str());
    return fail("cannot write " + index_path_.string() + ": " + written.error());
  }
  return {};
}

Status SourceStore::open_log(std::uint64_t gen, std::uint64_t count) {
  log_.reset();
  const fs::path path = log_path(gen);
  const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return fail(path.string() + ": " + brindlewick::os_error_text(errno));
  const std::uint64_t want = kLogHeader + count * kLogEntry;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(path.string() + ": " + brindlewick::os_error_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) < want) return fail(path.string() + ": shorter than the index says");
  if (static_cast<std::uint64_t>(st.st_size) > want && ::ftruncate(fd.get(), static_cast<off_t>(want)) != 0)
    return fail(path.string() + ": " + brindlewick::os_error_text(errno));
  auto mapped = Mapping::of(fd.get(), want);
  if (!mapped) return fail(path.string() + ": " + mapped.error());
  if (std::memcmp(mapped->data(), kLogMagic, 8) != 0 || std::memcmp(mapped->data() + 8, &gen, 8) != 0)
    return fail(path.string() + ": not the record log the index names");
  log_ = std::move(*mapped);
  gen_ = gen;
  count_ = count;
  return {};
}

const RawRecord* SourceStore::record(std::uint64_t n) const {
  if (!log_ || n >= count_) return nullptr;
  const char* p = log_.data() + kLogHeader + n * kLogEntry;
  std::uint64_t check;
  std::memcpy(&check, p + sizeof(RawRecord), 8);
  if (hash64(std::string_view(p, sizeof(RawRecord)), gen_) != check) return nullptr;
  return reinterpret_cast<const RawRecord*>(p);
}

void SourceStore::forget_log_pages() const {
  if (log_) ::madvise(const_cast<char*>(log_.data()), log_.size(), MADV_DONTNEED);
}

Status SourceStore::append_log(std::uint64_t gen, std::uint64_t first, const std::vector<RawRecord>& records) {
  if (records.empty()) return {};
  const fs::path path = log_path(gen);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return fail("cannot write " + path.string() + ": " + brindlewick::os_error_text(errno));
  const std::string bytes = log_entries(gen, records);
  auto written = write_all(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(kLogHeader + first * kLogEntry));
  if (written) written = close_fd(fd);
  if (!written) return fail("cannot write " + path.string() + ": " + written.error());
  return {};
}

LogWriter SourceStore::start_log(std::uint64_t gen) const {
  LogWriter w;
  w.gen_ = gen;
  w.path_ = log_path(gen);
  UniqueFd fd(::open(w.path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) {
    w.error_ = brindlewick::os_error_text(errno);
    return w;
  }
  std::string header(kLogMagic, 8);
  header.append(reinterpret_cast<const char*>(&gen), 8);
  if (auto written = write_all(fd.get(), header.data(), header.size(), 0); !written) {
    w.error_ = written.error();
    return w;
  }
  w.fd_ = std::move(fd);
  return w;
}

namespace {
constexpr std::size_t kWriteBatch = 4096;  // records written at a time
}

void LogWriter::put(const RawRecord& r) {
  mem_.push_back(r);
  if (mem_.size() >= kWriteBatch) flush();
}

void LogWriter::flush() {
  if (!fd_ || !error_.empty() || mem_.empty()) return;
  const std::string bytes = log_entries(gen_, mem_);
  if (auto written =
          write_all(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(kLogHeader + on_file_ * kLogEntry));
      !written) {
    error_ = written.error();  // the rest stays in memory
    return;
  }
  on_file_ += mem_.size();
  last_.swap(mem_);
  mem_.clear();
}

const RawRecord* LogWriter::get(std::uint64_t n) {
  if (n >= on_file_) return n - on_file_ < mem_.size() ? &mem_[n - on_file_] : nullptr;
  if (on_file_ - n <= last_.size()) return &last_[last_.size() - (on_file_ - n)];
  char entry[kLogEntry];
  std::size_t got = 0;
  while (got < kLogEntry) {
    const ssize_t r =
        ::pread(fd_.get(), entry + got, kLogEntry - got, static_cast<off_t>(kLogHeader + n * kLogEntry + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return nullptr;
    got += static_cast<std::size_t>(r);
  }
  std::uint64_t check;
  std::memcpy(&check, entry + sizeof(RawRecord), 8);
  if (hash64(std::string_view(entry, sizeof(RawRecord)), gen_) != check) return nullptr;
  std::memcpy(&scratch_, entry, sizeof(RawRecord));
  return &scratch_;
}

Status LogWriter::finish() {
  flush();
  if (error_.empty() && !fd_) error_ = "no log file";
  if (!error_.empty()) {
    if (!path_.empty() && fd_) ::unlink(path_.c_str());
    return fail("cannot write " + path_.string() + ": " + error_);
  }
  std::vector<RawRecord>().swap(last_);  // all on disk now
  return {};
}

void SourceStore::close_log() { log_.reset(); }

void SourceStore::remove_logs_except(std::uint64_t gen) const { remove_except(".log", log_path(gen)); }

void SourceStore::remove_except(std::string_view suffix, const fs::path& keep_path) const {
  // Owned, so that it is closed on every way out.
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir_.c_str()), ::closedir);
  if (!d) return;
  const std::string keep = keep_path.filename().string();
  const std::string prefix = stem_ + "-";
  while (dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name.starts_with(prefix) && name.ends_with(suffix) && name != keep) ::unlinkat(::dirfd(d.get()), e->d_name, 0);
  }
}

std::string SourceStore::temp_prefix() const { return "." + stem_ + ".tmp-"; }

void SourceStore::remove_temporaries() const {
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir_.c_str()), ::closedir);
  if (!d) return;
  const std::string prefix = temp_prefix();
  while (dirent* e = ::readdir(d.get()))
    if (std::string_view(e->d_name).starts_with(prefix)) ::unlinkat(::dirfd(d.get()), e->d_name, 0);
}

}  // namespace varnel
