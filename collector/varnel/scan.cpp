#include "varnel/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "state/file_io.h"
#include "state/os_error.h"
#include "varnel/cache.h"
#include "varnel/hash.h"
#include "varnel/log_parser.h"

namespace varnel {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kEdge = 4096;  // bytes hashed at each end of the read part

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

class Walker {
 public:
  Walker(Diagnostics& diag, std::vector<FoundFile>& out) : diag_(diag), out_(out) {}

  // Lists `dir` (shown as `rel`), descending when `recursive`; keeps the
  // regular files that `want` accepts by name.
  template <class Want>
  void walk(const fs::path& dir, const std::string& rel, bool recursive, const Want& want) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      // A missing folder holds no logs; any other failure is worth a word.
      const int err = errno;
      if (err != ENOENT && err != ENOTDIR) {
        ++diag_.unreadable_folders;
        diag_.details.push_back(dir.string() + ": " + brindlewick::os_error_text(err));
      }
      return;
    }
    struct stat dst;
    if (::fstat(::dirfd(d), &dst) == 0 && !seen_dirs_.insert({dst.st_dev, dst.st_ino}).second) {
      ::closedir(d);  // a link loop
      return;
    }
    std::vector<std::string> subdirs;
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      struct stat st;
      bool have_stat = false;
      if (type == DT_UNKNOWN || type == DT_LNK || type == DT_REG) {
        if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0) continue;  // vanished or a dangling link
        have_stat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      const std::string child_rel = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
      if (type == DT_DIR) {
        if (recursive) subdirs.push_back(std::string(name));
      } else if (type == DT_REG && have_stat && want(name)) {
        out_.push_back({child_rel, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::uint64_t>(st.st_size), mtime_ns(st)});
      }
    }
    ::closedir(d);
    std::sort(subdirs.begin(), subdirs.end());
    for (const auto& s : subdirs) walk(dir / s, rel.empty() ? s : rel + "/" + s, recursive, want);
  }

 private:
  Diagnostics& diag_;
  std::vector<FoundFile>& out_;
  std::set<std::pair<dev_t, ino_t>> seen_dirs_;
};

bool hash_range(int fd, std::uint64_t from, std::uint64_t n, std::uint64_t& out) {
  std::string buf(n, '\0');
  std::uint64_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf.data() + got, n - got, static_cast<off_t>(from + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::uint64_t>(r);
  }
  out = hash64(buf);
  return true;
}

// Hashes of the first bytes and of the bytes before `parsed`.
bool edge_hashes(const fs::path& path, std::uint64_t parsed, std::uint64_t& head, std::uint64_t& tail) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::uint64_t n = std::min(parsed, kEdge);
  const bool ok = hash_range(fd, 0, n, head) && hash_range(fd, parsed - n, n, tail);
  ::close(fd);
  return ok;
}

struct Job {
  std::size_t entry;          // index into the new file list
  bool append;                // resume at the entry's `parsed`
  std::uint64_t bytes;        // to read, for ordering and progress
  CodexState state;           // the state to resume with
  FileParse result;
  std::uint64_t head = 0, tail = 0;
  bool edges_ok = false;
};

CodexState state_of(const FileEntry& e, const StringPool& pool) {
  CodexState s;
  s.session_id = pool.at(e.session);
  s.parent_id = pool.at(e.parent);
  s.model = pool.at(e.model);
  s.place = pool.at(e.place);
  s.seen_meta = e.seen_meta;
  s.has_prev = e.has_prev;
  s.prev_total = e.prev_total;
  return s;
}

// Keeps only the strings still in use, so that the cache does not grow with
// the names of files long gone.
void compact_strings(SourceFiles& sf) {
  std::vector<std::uint32_t> map(sf.strings.size(), 0);
  StringPool fresh;
  auto remap = [&](std::uint32_t& i) {
    if (i == 0) return;
    if (map[i] == 0) map[i] = fresh.intern(sf.strings.at(i));
    i = map[i];
  };
  for (auto& f : sf.files) {
    remap(f.session);
    remap(f.parent);
    remap(f.model);
    remap(f.place);
    for (auto& r : f.records) {
      remap(r.model);
      remap(r.place);
    }
  }
  sf.strings = std::move(fresh);
}

}  // namespace

fs::path cache_file_for(const Source& source, const fs::path& cache_dir) {
  const std::uint64_t key = HashBuilder().add(source.tool).add(source.root.string()).hash64();
  return cache_dir / ("source-" + to_hex(key) + ".bin");
}

std::vector<FoundFile> discover_files(const Source& source, Diagnostics& diag) {
  std::vector<FoundFile> out;
  Walker w(diag, out);
  auto jsonl = [](std::string_view name) { return name.size() > 6 && name.ends_with(".jsonl"); };
  auto rollout = [](std::string_view name) { return name.starts_with("rollout-") && name.ends_with(".jsonl"); };
  if (source.kind == Tool::kClaudeCode) {
    w.walk(source.root / "projects", "projects", true, jsonl);
  } else if (source.kind == Tool::kCodex) {
    w.walk(source.root / "sessions", "sessions", true, rollout);
    w.walk(source.root / "archived_sessions", "archived_sessions", false, rollout);
  }
  return out;
}

SourceFiles scan_source(const Source& source, const ScanOptions& options, Diagnostics& diag,
                        ScanReport* report) {
  ScanReport local_report;
  ScanReport& rep = report ? *report : local_report;
  const bool use_cache = !options.cache_dir.empty();
  fs::path cache_path;
  SourceFiles old;
  if (use_cache) {
    cache_path = cache_file_for(source, options.cache_dir);
    if (auto loaded = load_cache(cache_path, source.kind, source.root)) {
      old = std::move(*loaded);
      rep.cache_used = true;
    }
  }
  bool changed = !rep.cache_used;

  std::vector<FoundFile> found = discover_files(source, diag);
  rep.files = found.size();

  std::unordered_map<std::string_view, std::size_t> old_by_rel;
  for (std::size_t i = 0; i < old.files.size(); ++i) old_by_rel.emplace(old.files[i].rel, i);
  std::set<std::string_view> found_rels;
  for (const auto& f : found) found_rels.insert(f.rel);
  // Entries whose path is gone, by identity: a file moved (to the Codex
  // archive, say) is the same file.
  std::unordered_map<std::uint64_t, std::size_t> gone_by_ino;
  for (std::size_t i = 0; i < old.files.size(); ++i)
    if (!found_rels.contains(old.files[i].rel)) gone_by_ino.emplace(old.files[i].ino ^ (old.files[i].dev << 32), i);

  SourceFiles next;
  next.strings = std::move(old.strings);
  std::vector<bool> old_used(old.files.size(), false);
  std::vector<Job> jobs;
  for (const auto& f : found) {
    const FileEntry* prior = nullptr;
    std::size_t prior_index = 0;
    if (auto it = old_by_rel.find(f.rel); it != old_by_rel.end()) {
      prior_index = it->second;
      prior = &old.files[prior_index];
    } else if (auto g = gone_by_ino.find(f.ino ^ (f.dev << 32)); g != gone_by_ino.end()) {
      const FileEntry& cand = old.files[g->second];
      if (!old_used[g->second] && cand.dev == f.dev && cand.ino == f.ino && cand.size == f.size &&
          cand.mtime_ns == f.mtime_ns) {
        prior_index = g->second;
        prior = &cand;
        changed = true;
      }
    }
    const std::size_t index = next.files.size();
    if (prior && prior->dev == f.dev && prior->ino == f.ino && prior->size == f.size &&
        prior->mtime_ns == f.mtime_ns) {
      old_used[prior_index] = true;
      next.files.push_back(std::move(old.files[prior_index]));
      next.files.back().rel = f.rel;
      continue;
    }
    changed = true;
    FileEntry e;
    e.rel = f.rel;
    e.dev = f.dev;
    e.ino = f.ino;
    e.size = f.size;
    e.mtime_ns = f.mtime_ns;
    Job job{};
    job.entry = index;
    job.append = false;
    if (prior && prior->dev == f.dev && prior->ino == f.ino && f.size >= prior->size &&
        prior->parsed <= f.size) {
      std::uint64_t head = 0, tail = 0;
      if (edge_hashes(source.root / f.rel, prior->parsed, head, tail) && head == prior->head_hash &&
          tail == prior->tail_hash) {
        // Grown at the end: keep what was read and go on from there.
        old_used[prior_index] = true;
        FileEntry& p = old.files[prior_index];
        job.append = true;
        job.state = state_of(p, next.strings);
        e.parsed = p.parsed;
        e.lines = p.lines;
        e.malformed = p.malformed;
        e.not_utf8 = p.not_utf8;
        e.first_bad_line = p.first_bad_line;
        e.records = std::move(p.records);
      }
    }
    job.bytes = f.size - e.parsed;
    next.files.push_back(std::move(e));
    jobs.push_back(std::move(job));
  }
  for (std::size_t i = 0; i < old.files.size(); ++i)
    if (!old_used[i]) changed = true;  // deleted, or read again from the start

  // Read the jobs, the biggest first, on a few threads.
  std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.bytes > b.bytes; });
  std::uint64_t total_bytes = 0;
  for (const auto& j : jobs) total_bytes += j.bytes;
  std::atomic<std::size_t> next_job{0};
  std::atomic<std::uint64_t> bytes_done{0};
  auto work = [&] {
    LogParser parser;
    for (;;) {
      const std::size_t i = next_job.fetch_add(1);
      if (i >= jobs.size()) break;
      Job& j = jobs[i];
      const FileEntry& e = next.files[j.entry];
      const fs::path path = source.root / e.rel;
      const std::string fallback = session_id_from_file_name(fs::path(e.rel).filename().string());
      j.result = parser.parse(path, source.kind, e.rel, j.append ? e.parsed : 0, j.append ? e.lines : 0,
                              j.state, fallback);
      if (!j.result.unreadable) j.edges_ok = edge_hashes(path, j.result.end_offset, j.head, j.tail);
      bytes_done.fetch_add(j.bytes);
    }
  };
  unsigned threads = std::max(1u, options.threads);
  if (total_bytes < (8u << 20) || jobs.size() < 2) threads = 1;
  threads = std::min<unsigned>(threads, static_cast<unsigned>(std::max<std::size_t>(1, jobs.size())));
  if (threads == 1) {
    work();
  } else {
    std::mutex mu;
    std::condition_variable cv;
    unsigned finished = 0;
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        work();
        std::lock_guard lock(mu);
        ++finished;
        cv.notify_all();
      });
    {
      std::unique_lock lock(mu);
      while (finished < threads) {
        if (options.progress) {
          lock.unlock();
          options.progress(bytes_done.load(), total_bytes);
          lock.lock();
        }
        cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return finished == threads; });
      }
    }
    for (auto& t : pool) t.join();
  }
  if (options.progress) options.progress(total_bytes, total_bytes);

  // Fold the results in, in file order so that the outcome does not depend
  // on which thread finished first.
  std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.entry < b.entry; });
  std::vector<bool> drop(next.files.size(), false);
  for (auto& j : jobs) {
    FileEntry& e = next.files[j.entry];
    FileParse& r = j.result;
    if (r.unreadable) {
      ++diag.unreadable_files;
      diag.details.push_back((source.root / e.rel).string() + ": " + r.error);
      drop[j.entry] = true;
      continue;
    }
    ++rep.files_read;
    rep.bytes_read += r.end_offset - (j.append ? e.parsed : 0);
    std::vector<std::uint32_t> map(r.strings.size());
    for (std::size_t i = 0; i < r.strings.size(); ++i) map[i] = next.strings.intern(r.strings[i]);
    for (auto& rec : r.records) {
      rec.model = map[rec.model];
      rec.place = map[rec.place];
    }
    if (j.append && source.kind == Tool::kClaudeCode && !e.records.empty()) {
      std::unordered_map<Hash128, std::size_t, Hash128Hasher> index;
      for (std::size_t i = 0; i < e.records.size(); ++i) index.emplace(e.records[i].id, i);
      for (const auto& rec : r.records) {
        auto [it, inserted] = index.try_emplace(rec.id, e.records.size());
        if (inserted) {
          e.records.push_back(rec);
        } else {
          RawRecord& have = e.records[it->second];
          if (rec.total() > have.total() || (rec.total() == have.total() && rec.ts_ms < have.ts_ms)) have = rec;
        }
      }
    } else {
      e.records.insert(e.records.end(), r.records.begin(), r.records.end());
    }
    e.parsed = r.end_offset;
    e.lines = r.lines;
    if (r.first_bad_line && !e.first_bad_line) e.first_bad_line = r.first_bad_line;
    e.malformed = j.append ? e.malformed + r.malformed : r.malformed;
    e.not_utf8 = j.append ? e.not_utf8 + r.not_utf8 : r.not_utf8;
    e.session = next.strings.intern(r.codex.session_id);
    e.parent = next.strings.intern(r.codex.parent_id);
    e.model = next.strings.intern(r.codex.model);
    e.place = next.strings.intern(r.codex.place);
    e.seen_meta = r.codex.seen_meta;
    e.has_prev = r.codex.has_prev;
    e.prev_total = r.codex.prev_total;
    if (j.edges_ok) {
      e.head_hash = j.head;
      e.tail_hash = j.tail;
    } else {
      // Cannot vouch for the read part: read it all again next time.
      e.size = ~0ull;
      e.parsed = 0;
      e.head_hash = e.tail_hash = 0;
    }
  }
  if (std::find(drop.begin(), drop.end(), true) != drop.end()) {
    std::vector<FileEntry> kept;
    for (std::size_t i = 0; i < next.files.size(); ++i)
      if (!drop[i]) kept.push_back(std::move(next.files[i]));
    next.files = std::move(kept);
  }

  for (const auto& e : next.files) {
    if (e.malformed + e.not_utf8 == 0) continue;
    diag.malformed_lines += e.malformed;
    diag.non_utf8_lines += e.not_utf8;
    ++diag.files_with_skips;
    std::string d = (source.root / e.rel).string() + ": ";
    if (e.malformed) d += std::to_string(e.malformed) + " malformed";
    if (e.malformed && e.not_utf8) d += ", ";
    if (e.not_utf8) d += std::to_string(e.not_utf8) + " not UTF-8";
    d += e.malformed + e.not_utf8 == 1 ? " line" : " lines";
    if (e.first_bad_line) d += " (first at line " + std::to_string(e.first_bad_line) + ")";
    diag.details.push_back(d);
  }

  if (use_cache && changed) {
    compact_strings(next);
    if (brindlewick::make_directories(options.cache_dir)) {
      rep.cache_written = save_cache(cache_path, next, source.kind, source.root);
    }
  }
  return next;
}

}  // namespace varnel
