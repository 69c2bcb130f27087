// Finding a source's log files and telling which changed since the last run:
// the walk, path order, and the head and tail hashes that tell an appended
// file from a replaced one. Shared by every reader.

#include "varnel/logs/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "varnel/base/hash.h"
#include "varnel/logs/log_parser.h"
#include "varnel/logs/reader.h"

namespace varnel {
namespace fs = std::filesystem;

namespace {

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// A folder to list, by its path inside the source's folder, and who it is:
// its device and inode as the folder holding it gave them (inode 0: not
// known yet).
struct Folder {
  std::string rel;
  std::uint64_t dev = 0, ino = 0;
};

class Walker {
 public:
  Walker(const fs::path& root, Diagnostics& diag, std::vector<FoundFile>& out)
      : root_(root), diag_(diag), out_(out), buf_(4096) {}

  // Lists `dir`, opened from `parent` (the folder holding it, open) when
  // given, else by its whole path: keeps the regular files that `want`
  // accepts by name, and adds the folders in it to `subdirs`. The entries
  // are read in large batches straight from the kernel, and a folder's
  // identity comes from the folder above it, so that listing one costs an
  // open, two reads and a close. (Below a mount point that identity is the
  // folder under the mount: a link to it is then walked once more, never
  // forever.) Gives the folder, still open, for its own folders' sake.
  template <class Want>
  brindlewick::UniqueFd list(const Folder& dir, const Want& want, std::vector<Folder>* subdirs, int parent = -1) {
    if (dir.ino != 0 && !seen_dirs_.insert({dir.dev, dir.ino}).second) return brindlewick::UniqueFd();  // a link loop
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    brindlewick::UniqueFd fd(parent >= 0 ? ::openat(parent, dir.rel.c_str() + dir.rel.rfind('/') + 1, kFlags)
                                         : ::open((root_ / dir.rel).c_str(), kFlags));
    if (!fd) {
      // A missing folder holds no logs; any other failure is worth a word.
      const int err = errno;
      if (err != ENOENT && err != ENOTDIR) {
        ++diag_.unreadable_folders;
        diag_.details.push_back((root_ / dir.rel).string() + ": " + brindlewick::os_error_text(err));
      }
      return brindlewick::UniqueFd();
    }
    std::uint64_t dev = dir.dev;
    if (dir.ino == 0) {
      struct stat dst;
      if (::fstat(fd.get(), &dst) == 0) {
        dev = dst.st_dev;
        if (!seen_dirs_.insert({dst.st_dev, dst.st_ino}).second) return brindlewick::UniqueFd();
      }
    }
    const std::string& rel = dir.rel;
    const std::size_t first = out_.size();
    char* const buf = reinterpret_cast<char*>(buf_.data());
    for (;;) {
      const ssize_t n = ::getdents64(fd.get(), buf, buf_.size() * sizeof buf_[0]);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const dirent64*>(buf + off);
        off += e->d_reclen;
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = e->d_type;
        if (type == DT_DIR && !subdirs) continue;
        if (type == DT_REG && !want(name)) continue;
        struct stat st;
        bool have_stat = false;
        if (type == DT_UNKNOWN || type == DT_LNK || type == DT_REG) {
          if (::fstatat(fd.get(), e->d_name, &st, 0) != 0) continue;  // vanished or a dangling link
          have_stat = true;
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        // A folder named "" is the source's own: its files' paths have no folder part.
        std::string child_rel;
        child_rel.reserve(rel.size() + 1 + name.size());
        if (!rel.empty()) child_rel.append(rel).append(1, '/');
        child_rel.append(name);
        if (type == DT_DIR) {
          if (!subdirs) continue;
          if (have_stat)
            subdirs->push_back(
                {std::move(child_rel), static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
          else subdirs->push_back({std::move(child_rel), dev, e->d_ino});
        } else if (type == DT_REG && have_stat && want(name)) {
          out_.push_back({std::move(child_rel), static_cast<std::uint64_t>(st.st_dev),
                          static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size), mtime_ns(st)});
        }
      }
    }
    // By name: they share the folder's part, which need not be compared.
    const std::size_t skip = rel.empty() ? 0 : rel.size() + 1;
    std::sort(out_.begin() + static_cast<std::ptrdiff_t>(first), out_.end(),
              [skip](const FoundFile& a, const FoundFile& b) {
                return std::string_view(a.rel).substr(skip) < std::string_view(b.rel).substr(skip);
              });
    return fd;
  }

  // Each folder is opened from the one holding it, which stays open while
  // its own are walked: a lookup of one name, not of the whole path. Deep
  // down, folders are opened by their path again, lest the walk hold a
  // descriptor for every level.
  template <class Want>
  void walk(const Folder& dir, const Want& want, int parent = -1, int depth = 0) {
    constexpr int kHeldLevels = 32;
    std::vector<Folder> subdirs;
    const brindlewick::UniqueFd fd = list(dir, want, &subdirs, parent);
    const int held = fd && depth < kHeldLevels ? fd.get() : -1;
    for (const auto& sub : subdirs) walk(sub, want, held, depth + 1);
  }

 private:
  const fs::path& root_;
  Diagnostics& diag_;
  std::vector<FoundFile>& out_;
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen_dirs_;
  std::vector<std::uint64_t> buf_;  // aligned for the kernel's entries
};

// Walks the folder tree `rel` of the source's folder `root`, sharing its
// folders between two threads: a stat per file is most of what a quiet run
// costs.
template <class Want>
void walk_tree(const fs::path& root, const std::string& rel, const Want& want, Diagnostics& diag,
               std::vector<FoundFile>& out, unsigned threads) {
  using Dirs = std::vector<Folder>;
  Walker first(root, diag, out);
  Dirs frontier;
  first.list(Folder{rel}, want, &frontier);
  // Year and month folders hold few entries: go down until there are folders to share.
  for (int depth = 0; depth < 4 && !frontier.empty() && frontier.size() < 4; ++depth) {
    Dirs next;
    for (const auto& f : frontier) first.list(f, want, &next);
    frontier = std::move(next);
  }
  if (frontier.size() < 2 || threads < 2) {
    for (const auto& f : frontier) first.walk(f, want);
    return;
  }
  // This thread's files go straight to `out`, the helper's after them.
  std::vector<FoundFile> helper_found;
  Diagnostics diags[2];
  std::atomic<std::size_t> next{0};
  auto work = [&](Walker w) {
    for (std::size_t i; (i = next.fetch_add(1)) < frontier.size();) w.walk(frontier[i], want);
  };
  std::thread helper(work, Walker(root, diags[1], helper_found));
  work(Walker(root, diags[0], out));
  helper.join();
  out.insert(out.end(), std::make_move_iterator(helper_found.begin()), std::make_move_iterator(helper_found.end()));
  for (const auto& d : diags) diag.merge(d);
}

// The files in path order. Each folder's files come sorted by name, one folder
// after another: putting the folders in order is then enough, unless a folder
// with files lies inside another such folder.
std::vector<FoundFile> in_path_order(std::vector<FoundFile> files) {
  struct Run {
    std::string_view folder;  // with its '/'
    std::size_t begin, end;
  };
  std::vector<Run> runs;
  for (std::size_t i = 0; i < files.size();) {
    const std::string_view rel = files[i].rel;
    const std::string_view folder = rel.substr(0, rel.rfind('/') + 1);
    std::size_t j = i + 1;
    while (j < files.size() && files[j].rel.size() > folder.size() &&
           std::string_view(files[j].rel).starts_with(folder) &&
           files[j].rel.find('/', folder.size()) == std::string::npos)
      ++j;
    runs.push_back({folder, i, j});
    i = j;
  }
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.folder < b.folder; });
  bool nested = false;
  for (std::size_t i = 1; i < runs.size() && !nested; ++i) nested = runs[i].folder.starts_with(runs[i - 1].folder);
  std::vector<std::uint32_t> order;
  order.reserve(files.size());
  if (!nested) {
    for (const auto& r : runs)
      for (std::size_t i = r.begin; i < r.end; ++i) order.push_back(static_cast<std::uint32_t>(i));
  } else {
    for (std::size_t i = 0; i < files.size(); ++i) order.push_back(static_cast<std::uint32_t>(i));
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return files[a].rel < files[b].rel; });
  }
  // Put in that order where they are, one cycle of the permutation at a time.
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    FoundFile held = std::move(files[start]);
    std::size_t at = start;
    while (order[at] != start) {
      const std::size_t from = order[at];
      files[at] = std::move(files[from]);
      order[at] = static_cast<std::uint32_t>(at);
      at = from;
    }
    files[at] = std::move(held);
    order[at] = static_cast<std::uint32_t>(at);
  }
  return files;
}

// A database in WAL mode takes its latest changes into the log beside it,
// "<name>-wal", and into its own file only when they are copied back: the
// log's size, time and header (whose salts change each time it starts over)
// are part of its identity, so that either changing reads it again.
void add_wal_identity(const fs::path& root, FoundFile& f) {
  const std::string wal = (root / f.rel).string() + "-wal";
  const brindlewick::UniqueFd fd(::open(wal.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0) return;
  char header[32] = {};
  const ssize_t n = ::pread(fd.get(), header, sizeof header, 0);
  f.size += static_cast<std::uint64_t>(st.st_size);
  f.mtime_ns = static_cast<std::int64_t>(HashBuilder()
                                             .add(static_cast<std::uint64_t>(f.mtime_ns))
                                             .add(static_cast<std::uint64_t>(mtime_ns(st)))
                                             .add(static_cast<std::uint64_t>(st.st_ino))
                                             .add(std::string_view(header, n > 0 ? static_cast<std::size_t>(n) : 0))
                                             .hash128()
                                             .lo);
}

}  // namespace

bool edge_hashes(const fs::path& path, std::uint64_t parsed, std::uint64_t& head, std::uint64_t& tail) {
  const brindlewick::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd && edge_hashes(fd.get(), parsed, head, tail);
}

unsigned usable_cores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

std::vector<FoundFile> discover_files(const Source& source, Diagnostics& diag, unsigned threads) {
  std::vector<FoundFile> out;
  if (const Assistant* a = assistant(source.kind)) {
    for (const LogFolder& f : a->folders) {
      const std::string rel(f.path);
      if (f.nested) walk_tree(source.root, rel, f.wanted, diag, out, threads);
      else Walker(source.root, diag, out).list(Folder{rel}, f.wanted, nullptr);
    }
  }
  out = in_path_order(std::move(out));
  // Each file once even when links show it twice: the first path of it is kept.
  std::vector<std::uint32_t> ids(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) ids[i] = static_cast<std::uint32_t>(i);
  std::sort(ids.begin(), ids.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (out[a].ino != out[b].ino) return out[a].ino < out[b].ino;
    if (out[a].dev != out[b].dev) return out[a].dev < out[b].dev;
    return a < b;
  });
  std::vector<bool> twice(out.size(), false);
  bool any = false;
  for (std::size_t i = 1; i < ids.size(); ++i)
    if (out[ids[i]].ino == out[ids[i - 1]].ino && out[ids[i]].dev == out[ids[i - 1]].dev) {
      twice[ids[i]] = true;  // the later path of the two
      any = true;
    }
  if (any) {
    std::vector<FoundFile> kept;
    for (std::size_t i = 0; i < out.size(); ++i)
      if (!twice[i]) kept.push_back(std::move(out[i]));
    out = std::move(kept);
  }
  if (const Assistant* a = assistant(source.kind); a && a->database)
    for (FoundFile& f : out)
      if (is_database(source.kind, f.rel)) add_wal_identity(source.root, f);
  return out;
}

void run_parse_jobs(const Source& source, const std::vector<FileEntry>& files, std::vector<ParseJob>& jobs,
                    unsigned threads, std::uint64_t shared_from, const Progress& progress, const TakeParse& take) {
  std::uint64_t total_bytes = 0;
  for (const auto& j : jobs) total_bytes += j.bytes;
  threads = std::max(1u, threads);
  if (total_bytes < shared_from || jobs.size() < 2) threads = 1;
  threads = std::min<unsigned>(threads, static_cast<unsigned>(std::max<std::size_t>(1, jobs.size())));
  auto open_root = [&] {
    return brindlewick::UniqueFd(::open(source.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  };
  // Each file is looked up from the root of the source, not from /. Each
  // thread has a descriptor of its own: one shared by all would have every
  // open count on the same object, which the processors then pass around.
  const brindlewick::UniqueFd root = open_root();
  const CodexState fresh;
  std::atomic<std::size_t> next_job{0};
  std::atomic<std::uint64_t> bytes_done{0};
  // Small files are claimed, read and handed over a batch at a time, so that
  // the threads meet once a batch rather than once a file.
  constexpr std::size_t kBatchFiles = 32;
  constexpr std::uint64_t kBatchBytes = 1u << 20;
  auto claim = [&](std::size_t& end) {
    std::size_t first = next_job.load();
    for (;;) {
      if (first >= jobs.size()) return first;
      end = first;
      std::uint64_t bytes = 0;
      while (end < jobs.size() && end - first < kBatchFiles && bytes < kBatchBytes) bytes += jobs[end++].bytes;
      if (next_job.compare_exchange_weak(first, end)) return first;
    }
  };
  // Results are taken in the jobs' order, by whichever thread holds the next
  // one; a result that is early waits, parked, for those before it.
  std::mutex mu;
  std::size_t next_take = 0;
  std::vector<std::unique_ptr<FileParse>> parked(jobs.size());
  std::vector<std::unique_ptr<FileParse>> spare;
  // While one thread reads a large file the others may run far ahead: past
  // this many bytes of parked files they wait, lest all be held at once.
  constexpr std::uint64_t kMaxParked = 64u << 20;
  std::uint64_t parked_bytes = 0;
  std::condition_variable taken;
  auto work = [&](int dir_fd) {
    LogParser parser;
    std::vector<std::unique_ptr<FileParse>> batch;
    std::vector<std::unique_ptr<FileParse>> ready;
    std::string full;
    for (;;) {
      std::size_t end = 0;
      const std::size_t first = claim(end);
      if (first >= jobs.size()) break;
      {
        std::lock_guard lock(mu);
        while (batch.size() < end - first) {
          if (spare.empty()) {
            batch.push_back(std::make_unique<FileParse>());
          } else {
            batch.push_back(std::move(spare.back()));
            spare.pop_back();
          }
        }
      }
      std::uint64_t batch_bytes = 0;
      for (std::size_t i = first; i < end; ++i) {
        ParseJob& j = jobs[i];
        const FileEntry& e = files[j.entry];
        // A database is opened by its name, not from the folder's descriptor.
        const bool by_name = dir_fd == AT_FDCWD || is_database(source.kind, e.rel);
        if (by_name) full = (source.root / e.rel).string();
        const std::string_view fallback =
            session_id_from_file_name(std::string_view(e.rel).substr(e.rel.rfind('/') + 1));
        parser.parse(dir_fd, dir_fd != AT_FDCWD ? e.rel : full, source.kind, j.offset, j.lines_before,
                     j.state ? *j.state : fresh, fallback, j.offset + j.bytes, *batch[i - first],
                     by_name ? full : std::string());
        batch_bytes += j.bytes;
      }
      bytes_done.fetch_add(batch_bytes);
      std::unique_lock lock(mu);
      for (std::size_t i = first; i < end; ++i) parked[i] = std::move(batch[i - first]);
      batch.clear();
      parked_bytes += batch_bytes;
      if (first != next_take) {
        taken.wait(lock, [&] { return parked_bytes <= kMaxParked; });
        continue;
      }
      // Every result ready from here on is taken, a run at a time, unlocked.
      for (;;) {
        ready.clear();
        while (next_take + ready.size() < jobs.size() && parked[next_take + ready.size()])
          ready.push_back(std::move(parked[next_take + ready.size()]));
        if (ready.empty()) break;
        lock.unlock();
        for (std::size_t k = 0; k < ready.size(); ++k) take(jobs[next_take + k], *ready[k]);
        lock.lock();
        for (std::size_t k = 0; k < ready.size(); ++k) {
          parked_bytes -= jobs[next_take + k].bytes;
          spare.push_back(std::move(ready[k]));
        }
        next_take += ready.size();
        taken.notify_all();
      }
    }
  };
  const int root_fd = root ? root.get() : AT_FDCWD;
  if (threads == 1) {
    work(root_fd);
  } else {
    std::condition_variable cv;
    unsigned finished = 0;
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        brindlewick::UniqueFd own;
        if (t > 0 && root) own = open_root();
        work(own ? own.get() : root_fd);
        std::lock_guard lock(mu);
        ++finished;
        cv.notify_all();
      });
    {
      std::unique_lock lock(mu);
      while (finished < threads) {
        if (progress) {
          lock.unlock();
          progress(bytes_done.load(), total_bytes);
          lock.lock();
        }
        cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return finished == threads; });
      }
    }
    for (auto& t : pool) t.join();
  }
  if (progress) progress(total_bytes, total_bytes);
}

}  // namespace varnel
