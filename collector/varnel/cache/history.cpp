// The history store's bytes: header, commit slots, checked entries, and
// setting a damaged file aside. What its records mean to a count is collect.cpp's.

#include "varnel/cache/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "base/file_io.h"
#include "base/os_error.h"
#include "varnel/base/hash.h"
#include "varnel/cache/store.h"

namespace varnel {
namespace fs = std::filesystem;
using brindlewick::fail;
using brindlewick::Result;
using brindlewick::Status;
using brindlewick::UniqueFd;

namespace {

constexpr char kMagic[8] = {'V', 'A', 'R', 'N', 'E', 'L', 'H', 'S'};
// Unlike the cache's, never raised lightly: a store of another version is set aside.
constexpr std::uint32_t kVersion = 1;
// Numbers are stored in the machine's own byte order. A store carried to a machine of the other
// order would show this mark as 0x04030201, and read_head refuses it.
constexpr std::uint32_t kEndianMark = 0x01020304;
constexpr std::uint64_t kSeed = 0x686973746f7279ULL;
constexpr std::uint32_t kString = 1, kRecord = 2;
constexpr std::size_t kSlot = 40;        // seq, length, records, strings, check
constexpr std::size_t kEntryHead = 8;    // type, payload length
constexpr std::size_t kEntryCheck = 8;

// Copied out with memcpy because a view into a buffer carries no promise of alignment for a direct
// 64-bit read.
std::uint64_t load_u64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
std::uint32_t load_u32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void put_u64(std::string& out, std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }
void put_u32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
// Rounds up to a multiple of 8, so 13 becomes 16 while 16 and 0 stay as they are. Header, slots
// and entries all have lengths that are multiples of 8, so each entry starts on such a boundary.
std::size_t padded(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// Magic, four 32-bit fields, the padded root, the id and the check. A 10-byte root gives 8 + 16 +
// 16 + 8 + 8 = 56, so the slots start at 56 and the entries at 56 + 80 = 136.
std::size_t header_size(const std::string& root) { return 8 + 4 * 4 + padded(root.size()) + 8 + 8; }
std::size_t body_start(const std::string& root) { return header_size(root) + 2 * kSlot; }

std::string slot_bytes(std::uint64_t seq, const HistoryMark& m) {
  std::string s;
  put_u64(s, seq);
  put_u64(s, m.length);
  put_u64(s, m.records);
  put_u64(s, m.strings);
  // The check covers the four numbers before it and is seeded with the store's id, so a slot
  // copied from a store with another id does not pass.
  put_u64(s, hash64(s, kSeed ^ m.id));
  return s;
}

// Appends one entry to `out`: type, unpadded length, payload, zero padding, check. A 5-byte string
// takes 8 + 8 + 8 = 24 bytes. The check starts at `start`, not at the front of `out`, because
// stage packs many entries into one buffer, and it covers the padding too.
void put_entry(std::string& out, std::uint32_t type, const void* payload, std::size_t n, std::uint64_t id) {
  const std::size_t start = out.size();
  put_u32(out, type);
  put_u32(out, static_cast<std::uint32_t>(n));
  if (n > 0) out.append(static_cast<const char*>(payload), n);
  out.append(padded(n) - n, '\0');
  put_u64(out, hash64(std::string_view(out).substr(start), kSeed ^ id));
}

// pwrite may take fewer bytes than asked, so the rest is sent again from where it stopped. A write
// of zero bytes is turned into an error, as repeating it could loop forever. On failure some bytes
// may already be in the file; stage's caller path cuts them off through unstage.
Status write_all(int fd, std::string_view bytes, std::uint64_t at) {
  while (!bytes.empty()) {
    const ssize_t w = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail(brindlewick::os_error_text(errno));
    if (w == 0) return fail(brindlewick::os_error_text(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(w));
    at += static_cast<std::uint64_t>(w);
  }
  return {};
}

// Reaching the end of the file is not an error here: the result is just shorter than `n`.
// read_head relies on this and tells a truncated header by its size.
Result<std::string> read_at(int fd, std::size_t n, std::uint64_t at) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(brindlewick::os_error_text(errno));
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// "20250610T120000Z": when a damaged store was set aside.
std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// The header and the commit that holds, from the file's first bytes. Empty
// `why` when sound.
struct Head {
  std::string why;
  std::uint64_t id = 0, seq = 0;
  HistoryMark mark;
};

Head read_head(std::string_view b, Tool kind, const std::string& root) {
  Head h;
  if (b.size() < 8 + 4 * 4 || std::memcmp(b.data(), kMagic, 8) != 0) {
    h.why = "not a history store (bad header)";
    return h;
  }
  // Version and byte order are looked at before the sizes and the header check, because the layout
  // those depend on is the one this version writes.
  if (const std::uint32_t v = load_u32(b.data() + 8); v != kVersion || load_u32(b.data() + 12) != kEndianMark) {
    h.why = "written by another version (" + std::to_string(v) + ", this one reads " + std::to_string(kVersion) + ")";
    return h;
  }
  // Offsets come from the caller's root, not from the length stored in the file, so no stored
  // number steers a read before the header has passed its check.
  const std::size_t hs = header_size(root);
  if (b.size() < hs + 2 * kSlot) {
    h.why = "cut short in its header";
    return h;
  }
  const std::uint64_t id = load_u64(b.data() + hs - 16);
  if (hash64(b.substr(0, hs - 8), kSeed) != load_u64(b.data() + hs - 8)) {
    h.why = "bad header (it fails its check)";
    return h;
  }
  if (load_u32(b.data() + 16) != static_cast<std::uint32_t>(kind) || load_u32(b.data() + 20) != root.size() ||
      b.substr(24, root.size()) != root) {
    h.why = "bad header (another source's)";
    return h;
  }
  h.id = id;
  bool any = false;
  // Of the slots that pass their check, the one with the higher sequence number holds. With 7 and
  // 8 both sound, 8 is taken; if 8 was half written and fails, 7 still describes a shorter but
  // valid store.
  for (int i = 0; i < 2; ++i) {
    const char* s = b.data() + hs + i * kSlot;
    HistoryMark m{id, load_u64(s + 8), load_u64(s + 16), load_u64(s + 24)};
    const std::uint64_t seq = load_u64(s);
    if (slot_bytes(seq, m) != std::string_view(s, kSlot)) continue;
    if (!any || seq > h.seq) {
      any = true;
      h.seq = seq;
      h.mark = m;
    }
  }
  // A mark shorter than the header and slots cannot be true, and letting it through would put the
  // end of the data before the place where walk starts.
  if (!any || h.mark.length < body_start(root)) h.why = "bad header (no commit passes its check)";
  return h;
}

// A file read front to back through a buffer of its own, so that reading a
// large store holds a window of it, never all of it.
class Chunks {
 public:
  Chunks(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const { return size_; }
  // The `n` bytes at `at`, valid until the next call; empty when they cannot be read.
  std::string_view at(std::uint64_t at, std::size_t n) {
    // Moves the window only when the range is not wholly inside it. The new window starts at `at`,
    // so an entry straddling the old window's end is read again from its first byte. Callers keep
    // `at` within the file; otherwise `size_ - at` below would wrap.
    if (at < from_ || at + n > from_ + have_) {
      constexpr std::size_t kWindow = 1u << 20;
      // An entry larger than the 1 MiB window makes the buffer grow to hold it whole, and the
      // buffer does not shrink again. The resize is also why earlier views stop being valid.
      if (buf_.size() < std::max(n, kWindow)) buf_.resize(std::max(n, kWindow));
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), size_ - at));
      from_ = at;
      have_ = 0;
      while (have_ < want) {
        const ssize_t r = ::pread(fd_, buf_.data() + have_, want - have_, static_cast<off_t>(at + have_));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        have_ += static_cast<std::size_t>(r);
      }
      if (n > have_) return {};
    }
    return std::string_view(buf_.data() + (at - from_), n);
  }

 private:
  int fd_;
  std::uint64_t size_;
  std::vector<char> buf_;
  std::uint64_t from_ = 0;
  std::size_t have_ = 0;
};

// Where a walk of the entries from the store's body on ended: what was whole
// (and, when checked, sound), and why it stopped before the file's end.
struct Walk {
  std::uint64_t end = 0;
  std::uint64_t records = 0, strings = 0;
  std::string damage;
};

// Hands each string and record to `on_string` and `on_record` in the file's
// order, checking each entry when `check` (a walk after a checked one need not).
template <class OnString, class OnRecord>
Walk walk(Chunks& file, std::uint64_t from, std::uint64_t id, bool check, OnString&& on_string, OnRecord&& on_record) {
  Walk w;
  std::uint64_t at = from;
  // The size is compared before subtracting, since the numbers are unsigned. 16 bytes is the
  // smallest entry there can be, one with an empty payload; a shorter tail is reported as cut
  // short after the loop.
  while (file.size() >= at && file.size() - at >= kEntryHead + kEntryCheck) {
    const std::string_view head = file.at(at, kEntryHead);
    if (head.empty()) {
      w.damage = "unreadable at byte " + std::to_string(at);
      break;
    }
    // Type and length are copied out now, because the next call to `file.at` may move the window
    // and leave `head` dangling.
    const std::uint32_t type = load_u32(head.data());
    const std::size_t n = load_u32(head.data() + 4);
    const std::size_t len = kEntryHead + padded(n) + kEntryCheck;
    // Tested before the entry is fetched: a damaged length could claim up to 4 GiB, and this keeps
    // the buffer from growing past what the file holds.
    if (len > file.size() - at) {
      w.damage = "cut short";
      break;
    }
    const std::string_view entry = file.at(at, len);
    if (entry.empty()) {
      w.damage = "unreadable at byte " + std::to_string(at);
      break;
    }
    if (check && hash64(entry.substr(0, len - kEntryCheck), kSeed ^ id) != load_u64(entry.data() + len - kEntryCheck)) {
      w.damage = "an entry at byte " + std::to_string(at) + " fails its check";
      break;
    }
    const char* payload = entry.data() + kEntryHead;
    if (type == kString) {
      ++w.strings;
      on_string(std::string_view(payload, n));
    } else if (type == kRecord && n == sizeof(HistoryRecord)) {
      // Records are stored as the raw bytes of HistoryRecord, so its layout is part of the file
      // format. If its size changes, records already stored fall through to "no known kind" and
      // the walk stops there.
      HistoryRecord r;
      std::memcpy(&r, payload, sizeof r);
      // Strings are numbered from 1 in file order, and 0 is the empty string that `each` puts
      // first. After three strings k is 4, so 0 to 3 are valid. A record can name only strings
      // that stand before it, which is why stage writes strings first.
      const std::uint64_t k = w.strings + 1;
      if (r.r.model >= k || r.r.place >= k || r.session >= k || r.parent >= k) {
        w.damage = "a record at byte " + std::to_string(at) + " names a string it does not have";
        break;
      }
      ++w.records;
      on_record(r);
    } else {
      w.damage = "an entry at byte " + std::to_string(at) + " is of no known kind";
      break;
    }
    at += len;
  }
  if (w.damage.empty() && at < file.size()) w.damage = "cut short";
  // When the loop broke off, `at` still points to the start of the entry that failed, so
  // everything before `end` is whole entries and the file can be cut there.
  w.end = at;
  return w;
}

}  // namespace

fs::path history_path(const fs::path& dir, const Source& source) { return dir / (source_stem(source) + ".hist"); }

HistoryStore::HistoryStore(const fs::path& dir, const Source& source)
    : dir_(dir), path_(history_path(dir, source)), kind_(source.kind), root_(source.root.string()) {}

Status HistoryStore::lock() {
  if (auto made = brindlewick::make_directories(dir_); !made)
    return fail("cannot use the history folder " + dir_.string() + ": " + made.error());
  // The lock is a file of its own beside the store, since begin and set_aside replace or rename
  // the store file while the lock is held.
  const fs::path file = dir_ / (path_.stem().string() + ".lock");
  auto held = brindlewick::LockFile::acquire(file, std::chrono::seconds(20), std::chrono::milliseconds(5));
  if (!held && held.error().kind == brindlewick::LockFailure::kOpen)
    return fail("cannot use the history folder " + dir_.string() + ": " +
                brindlewick::os_error_text(held.error().error));
  if (!held) return fail("the history " + path_.string() + " stayed busy with another run for 20 s");
  lock_ = std::move(*held);
  // A store being begun is written beside first: any left now are of runs that died.
  brindlewick::remove_stale_temporaries(path_, std::chrono::seconds(0));
  return {};
}

// Takes the id from `mark_`, so `mark_` must be set before this is called. The closing check
// covers everything before it, padding and id included.
std::string HistoryStore::header() const {
  std::string h(kMagic, 8);
  put_u32(h, kVersion);
  put_u32(h, kEndianMark);
  put_u32(h, static_cast<std::uint32_t>(kind_));
  put_u32(h, static_cast<std::uint32_t>(root_.size()));
  h += root_;
  h.append(padded(root_.size()) - root_.size(), '\0');
  put_u64(h, mark_.id);
  put_u64(h, hash64(h, kSeed));
  return h;
}

// Writes an empty store under the real name in one atomic step, then opens it. The old descriptor
// is dropped first, as it would go on referring to the replaced file.
Status HistoryStore::begin() {
  fd_.reset();
  const std::string suffix = brindlewick::random_temp_suffix();
  // The id is drawn from the random suffix, with the low bit set so that it is never zero. It
  // seeds the checks of slots and entries, so bytes left from another store do not pass as this
  // one's. The starting length covers header and slots alone.
  mark_ = HistoryMark{std::stoull(suffix, nullptr, 16) | 1, body_start(root_), 0, 0};
  seq_ = 1;
  std::string bytes = header() + slot_bytes(seq_, mark_) + std::string(kSlot, '\0');
  if (auto w = brindlewick::write_file_atomic(path_, bytes, brindlewick::FileMode::kPrivate); !w)
    return fail("cannot begin the history " + path_.string() + ": " + w.error());
  fd_ = UniqueFd(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd_) return fail("cannot open the history " + path_.string() + ": " + brindlewick::os_error_text(errno));
  size_ = bytes.size();
  return {};
}

// Renames the damaged file instead of deleting it, adding -2, -3 and so on if two are set aside
// within a second. On success the caller gets an OK status, an empty store and a filled `warning`,
// so the warning is the one sign that the history was lost.
Status HistoryStore::set_aside(const std::string& why, std::string& warning) {
  fd_.reset();
  fs::path aside = path_;
  aside += ".corrupt-" + utc_stamp();
  for (int i = 2; fs::exists(aside); ++i) {
    aside = path_;
    aside += ".corrupt-" + utc_stamp() + "-" + std::to_string(i);
  }
  if (::rename(path_.c_str(), aside.c_str()) != 0)
    return fail("the history " + path_.string() + " is damaged (" + why +
                ") and cannot be set aside: " + brindlewick::os_error_text(errno));
  warning = "the history " + path_.string() + " is damaged (" + why + "); renamed to " + aside.filename().string() +
            ", and a new one begun from what the logs still hold";
  return begin();
}

Status HistoryStore::open(std::string& warning) {
  fd_ = UniqueFd(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
  // Only a missing file starts a new store. Any other failure to open, such as denied permission,
  // is returned, so an existing history is not replaced because it could not be opened.
  if (!fd_ && errno == ENOENT) return begin();
  if (!fd_) return fail("cannot open the history " + path_.string() + ": " + brindlewick::os_error_text(errno));
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0)
    return fail("cannot read the history " + path_.string() + ": " + brindlewick::os_error_text(errno));
  size_ = static_cast<std::uint64_t>(st.st_size);
  auto head_bytes = read_at(fd_.get(), body_start(root_), 0);
  if (!head_bytes) return fail("cannot read the history " + path_.string() + ": " + head_bytes.error());
  const Head h = read_head(*head_bytes, kind_, root_);
  if (!h.why.empty()) return set_aside(h.why, warning);
  // A file longer than its mark is accepted: the extra bytes are an append that was not committed.
  // `each` looks at them and keeps what is whole, while stage cuts them off, so `each` has to run
  // first if they are to be kept.
  if (size_ < h.mark.length)
    return set_aside(
        "cut short: " + std::to_string(size_) + " bytes of the " + std::to_string(h.mark.length) + " it vouches for",
        warning);
  mark_ = h.mark;
  seq_ = h.seq;
  return {};
}

// Fills `strings` so that a record's numbers index it directly, with the empty string at 0. If the
// store is damaged before its mark, it is set aside and the call succeeds with no records and just
// that one string.
Status HistoryStore::each(std::string& warning, std::vector<std::string>& strings,
                          const std::function<void(const HistoryRecord&)>& record) {
  strings.assign(1, std::string());
  // Checked whole first: a store found damaged half way hands nothing over.
  Chunks file(fd_.get(), size_);
  const Walk w = walk(file, body_start(root_), mark_.id, true, [](std::string_view) {}, [](const HistoryRecord&) {});
  if (w.end < mark_.length) return set_aside(w.damage, warning);
  if (w.end < size_) {
    // An append that never finished: its whole entries stay, the part one goes.
    if (::ftruncate(fd_.get(), static_cast<off_t>(w.end)) != 0)
      return fail("cannot write the history " + path_.string() + ": " + brindlewick::os_error_text(errno));
    size_ = w.end;
  }
  // With a mark at 1000 and a file of 1100 whose last whole entry ends at 1072, the file is cut to
  // 1072 and the mark moved there. Without the new mark, the next stage would cut the file back to
  // 1000 and lose the entries handed over here.
  if (w.end != mark_.length) BW_TRY(commit(HistoryMark{mark_.id, w.end, w.records, w.strings}));
  // A new reader, because the size may just have shrunk. The checks are skipped this time, as the
  // first pass made them over the same bytes.
  Chunks again(fd_.get(), size_);
  const Walk read =
      walk(again, body_start(root_), mark_.id, false, [&](std::string_view s) { strings.emplace_back(s); }, record);
  // A read that fails during the second pass shows up as an earlier end. By then some records have
  // been handed over, so after a failure the caller must drop what it received.
  if (read.end != w.end) return fail("cannot read the history " + path_.string() + ": " + read.damage);
  return {};
}

// The slot follows the number's parity: even numbers go to the first, odd to the second. `seq_`
// and `mark_` change only once the write has succeeded, so after a failure they still describe the
// previous commit, which unstage needs for cutting the file back.
Status HistoryStore::commit(const HistoryMark& m) {
  const std::uint64_t seq = seq_ + 1;
  if (auto w = write_all(fd_.get(), slot_bytes(seq, m), header_size(root_) + (seq % 2) * kSlot); !w)
    return fail("cannot write the history " + path_.string() + ": " + w.error());
  seq_ = seq;
  mark_ = m;
  return {};
}

// Writes entries past the mark without committing them, and may be called repeatedly before
// commit_staged. From a mark of 1000, staging 200 and then 300 bytes brings the file to 1500 while
// the mark stays at 1000. A failure drops everything staged since the last commit, not just this
// batch.
Status HistoryStore::stage(std::span<const std::string> strings, std::span<const HistoryRecord> records) {
  if (strings.empty() && records.empty()) return {};
  std::string bytes;
  bytes.reserve(strings.size() * 32 + records.size() * (sizeof(HistoryRecord) + kEntryHead + kEntryCheck));
  for (const auto& s : strings) put_entry(bytes, kString, s.data(), s.size(), mark_.id);
  for (const auto& r : records) put_entry(bytes, kRecord, &r, sizeof r, mark_.id);
  const bool first = staged_records_ == 0 && staged_strings_ == 0;
  // Bytes past the mark can remain here if unstage could not truncate. They are cut before the
  // first batch, because the new mark would otherwise vouch for them without counting their
  // entries.
  if (first && size_ != mark_.length) {
    if (::ftruncate(fd_.get(), static_cast<off_t>(mark_.length)) != 0)
      return unstage(brindlewick::os_error_text(errno));
    size_ = mark_.length;
  }
  if (auto w = write_all(fd_.get(), bytes, size_); !w) return unstage(w.error());
  size_ += bytes.size();
  staged_records_ += records.size();
  staged_strings_ += strings.size();
  return {};
}

Status HistoryStore::commit_staged() {
  if (staged_records_ == 0 && staged_strings_ == 0) return {};
  // On disk before the commit says so: after a crash the commit never names what is not there.
  if (::fdatasync(fd_.get()) != 0) return unstage(brindlewick::os_error_text(errno));
  // The new totals are taken before the counters are cleared; swapping these two lines would
  // commit the new length with the old counts.
  const HistoryMark m{mark_.id, size_, mark_.records + staged_records_, mark_.strings + staged_strings_};
  staged_records_ = staged_strings_ = 0;
  if (auto c = commit(m); !c) return unstage(c.error());
  return {};
}

// Always returns a failure, so callers can return its result directly. If the truncation fails
// too, `size_` keeps its value and the next first stage tries the cut again.
Status HistoryStore::unstage(const std::string& why) {
  // Leave nothing past the commit for the next append to follow.
  if (::ftruncate(fd_.get(), static_cast<off_t>(mark_.length)) == 0) size_ = mark_.length;
  staged_records_ = staged_strings_ = 0;
  return fail("cannot write the history " + path_.string() + ": " + why);
}

Status HistoryStore::append(std::span<const std::string> strings, std::span<const HistoryRecord> records) {
  BW_TRY(stage(strings, records));
  return commit_staged();
}

// Reads without taking the lock and changes nothing: damage is put in `problem`, not set aside. A
// missing store is no problem, it just leaves `exists` unset.
HistorySummary summarize_history(const fs::path& dir, const Source& source) {
  HistorySummary s;
  const fs::path path = history_path(dir, source);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(path.filename().string() + ".corrupt-")) s.set_aside.push_back(name);
  }
  // The time stamps have a fixed width with the year first, so sorting by name also sorts by time.
  std::sort(s.set_aside.begin(), s.set_aside.end());
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno != ENOENT) s.problem = brindlewick::os_error_text(errno);
    return s;
  }
  s.exists = true;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    s.problem = brindlewick::os_error_text(errno);
    return s;
  }
  s.bytes = static_cast<std::uint64_t>(st.st_size);
  const std::string root = source.root.string();
  auto head_bytes = read_at(fd.get(), body_start(root), 0);
  if (!head_bytes) {
    s.problem = head_bytes.error();
    return s;
  }
  const Head h = read_head(*head_bytes, source.kind, root);
  if (!h.why.empty()) {
    s.problem = h.why;
    return s;
  }
  if (s.bytes < h.mark.length) {
    s.problem = "cut short";
    return s;
  }
  // By id, the copy the count keeps: the better, as the ledger picks for a response.
  std::unordered_map<Hash128, RawRecord, Hash128Hasher> by_id;
  Chunks file(fd.get(), s.bytes);
  const Walk w = walk(
      file, body_start(root), h.id, true, [](std::string_view) {},
      [&](const HistoryRecord& r) {
        // An id stored several times counts once, so `records` can be lower than the number of
        // entries in the file.
        auto [it, fresh] = by_id.try_emplace(r.r.id, r.r);
        if (!fresh && better(r.r, it->second)) it->second = r.r;
      });
  // Damage past the mark is ignored, as it may be an unfinished append; whole entries found there
  // are counted, just as `each` would keep them.
  if (w.end < h.mark.length) {
    s.problem = w.damage;
    return s;
  }
  s.records = by_id.size();
  bool any = false;
  for (const auto& [id, r] : by_id) {
    // The first record sets both ends whatever they held before; without `any`, a starting value
    // of 0 would pass for the earliest time.
    if (!any || r.ts_ms < s.first_ms) s.first_ms = r.ts_ms;
    if (!any || r.ts_ms > s.last_ms) s.last_ms = r.ts_ms;
    any = true;
  }
  return s;
}

}  // namespace varnel
