#include "base/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <random>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace brindlewick {
namespace fs = std::filesystem;

namespace {

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string random_temp_suffix() {
  std::uint64_t bits = 0;
  ssize_t n;
  do {
    n = ::getrandom(&bits, sizeof bits, 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof bits)) {
    std::random_device device;  // no getrandom: the library's own source
    bits = (std::uint64_t{device()} << 32) ^ device();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, bits >>= 4) out[static_cast<size_t>(i)] = kHex[bits & 15];
  return out;
}

Result<TempFile> create_temp_file(const fs::path& dir, std::string_view prefix, mode_t mode,
                                  const std::function<std::string()>& suffix) {
  // Each name is drawn afresh; a clash that keeps coming back means something
  // other than chance is at work, and its error is the answer.
  constexpr int kAttempts = 100;
  int err = EEXIST;
  for (int i = 0; i < kAttempts && err == EEXIST; ++i) {
    fs::path path = dir / (std::string(prefix) + suffix());
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd) return TempFile{std::move(fd), std::move(path)};
    err = errno;
  }
  return fail(os_error_text(err));
}

Status replace_file_unflushed(const fs::path& path, std::string_view content) {
  auto created = create_temp_file(path.parent_path(), temp_prefix(path), 0600);
  if (!created) return error_of(created);
  UniqueFd fd = std::move(created->fd);
  Status done = write_all(fd.get(), content);
  if (done && ::close(fd.release()) != 0) done = fail(os_error_text(errno));
  if (done && ::rename(created->path.c_str(), path.c_str()) != 0) done = fail(os_error_text(errno));
  if (!done) ::unlink(created->path.c_str());
  return done;
}

std::string temp_prefix(const fs::path& path) { return "." + path.filename().string() + ".tmp-"; }

void remove_stale_temporaries(const fs::path& path, std::chrono::seconds older_than) {
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return;
  const std::string prefix = temp_prefix(path);
  const auto now = std::chrono::system_clock::now();
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    struct stat st;
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (now - changed >= older_than) ::unlinkat(::dirfd(d.get()), e->d_name, 0);
  }
}

Status make_directories(const fs::path& dir) {
  // Deepest first, as mkdir -p reports it: a plain file in the way surfaces as
  // the error of the first mkdir that trips over it.
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT && dir.has_relative_path() && dir.parent_path() != dir) {
    if (auto parent = make_directories(dir.parent_path()); !parent) return parent;
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    err = errno;
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(os_error_text(err));
}

Result<std::string> read_text_file(const fs::path& path) {
  // Non-blocking, so that a FIFO put where a file belongs cannot hold the
  // caller (the auto-sync thread, the title refresh) until someone writes.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return fail(os_error_text(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    data.append(buf, static_cast<size_t>(n));
    // A file that grows while it is read is cut off here too.
    if (data.size() > kMaxTextFile) return fail("larger than 1 MiB");
  }
  if (!is_valid_utf8(data)) return fail("stream did not contain valid UTF-8");
  return data;
}

Status write_file_atomic(const fs::path& path, std::string_view content, FileMode mode) {
  mode_t bits = 0600;
  bool set_bits = false;
  if (mode == FileMode::kKeepExisting) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      bits = st.st_mode & 07777;
      set_bits = true;
    } else {
      bits = 0666;  // the umask applies, as for any new file
    }
  }
  auto created = create_temp_file(path.parent_path(), temp_prefix(path), bits);
  if (!created) return error_of(created);
  UniqueFd fd = std::move(created->fd);
  const fs::path temp = std::move(created->path);
  auto discard = [&](std::string error) {
    ::close(fd.release());
    ::unlink(temp.c_str());
    return fail(std::move(error));
  };
  if (set_bits && ::fchmod(fd.get(), bits) != 0) return discard(os_error_text(errno));
  if (auto written = write_all(fd.get(), content); !written) return discard(written.error());
  if (::fsync(fd.get()) != 0) return discard(os_error_text(errno));
  if (::close(fd.release()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  }
  // Make the rename itself durable; a failure here loses nothing already written.
  UniqueFd dir(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

}  // namespace brindlewick
