#include "state/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "state/os_error.h"
#include "state/unique_fd.h"
#include "state/utf8.h"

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

std::string temp_name_for(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
  return "." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1));
}

}  // namespace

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
  const fs::path temp = path.parent_path() / temp_name_for(path);
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, bits));
  if (fd.get() < 0) return fail(os_error_text(errno));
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
