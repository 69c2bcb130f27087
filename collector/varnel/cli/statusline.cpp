// `varnel statusline`, run by Claude Code on every redraw: it must answer at
// once whatever it is handed, so it counts nothing itself. The figures are
// those the last `varnel stats` left; when they are old it starts a count in
// a detached child, and waits for it briefly only when it has none to show.
#include "varnel/cli/statusline.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/lock_file.h"
#include "varnel/report/claude_windows.h"
#include "varnel/report/status_line.h"

namespace varnel {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Whether the bytes so far hold one whole object: its braces closed, those
// in strings aside. Claude Code may keep the input open after writing it.
class ObjectEnd {
 public:
  // False once the text cannot be an object at all.
  bool feed(std::string_view bytes) {
    for (const char c : bytes) {
      if (done_) return true;
      if (in_string_) {
        if (escaped_) escaped_ = false;
        else if (c == '\\') escaped_ = true;
        else if (c == '"') in_string_ = false;
        continue;
      }
      if (depth_ == 0) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c != '{') return false;
      }
      if (c == '"') in_string_ = true;
      else if (c == '{' || c == '[') ++depth_;
      else if (c == '}' || c == ']') done_ = --depth_ == 0;
    }
    return true;
  }
  bool done() const { return done_; }

 private:
  long depth_ = 0;
  bool in_string_ = false, escaped_ = false, done_ = false;
};

// The input, or nothing when it is larger than kMaxStatusInput. Reads until
// the end of the input, a whole object, or `limit`, whichever comes first.
std::string read_input(int fd, std::chrono::milliseconds limit, bool& too_large) {
  too_large = false;
  std::string text;
  ObjectEnd end;
  const auto deadline = Clock::now() + limit;
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    const std::string_view got(buf, static_cast<std::size_t>(n));
    if (text.size() + got.size() > kMaxStatusInput) {
      too_large = true;
      return {};
    }
    text += got;
    if (!end.feed(got) || end.done()) break;
  }
  return text;
}

// Starts `count` in a child of its own session with its output discarded, so
// that Claude Code, waiting for the line's end of output, never waits for
// it; one such count at a time. Waits for it up to `wait`.
void count_in_background(const StatuslineOptions& o, std::chrono::milliseconds wait) {
  int done[2];
  if (::pipe2(done, O_CLOEXEC) != 0) return;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(done[0]);
    ::close(done[1]);
    return;
  }
  if (pid == 0) {
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::close(done[0]);
    {
      auto held = brindlewick::LockFile::acquire(o.home / ".varnel" / "statusline.lock", std::chrono::milliseconds(0),
                                                 std::chrono::milliseconds(1));
      if (held) o.count_today();
    }
    const char byte = 1;
    (void)!::write(done[1], &byte, 1);
    ::_exit(0);
  }
  ::close(done[1]);
  pollfd p{done[0], POLLIN, 0};
  const auto deadline = Clock::now() + wait;
  int ready;
  do ready = ::poll(&p, 1, remaining_ms(deadline));
  while (ready < 0 && errno == EINTR);
  // Done (or gone): reaped here. Otherwise it finishes on its own.
  if (ready > 0) ::waitpid(pid, nullptr, 0);
  ::close(done[0]);
}

}  // namespace

int run_statusline(const StatuslineOptions& o, std::FILE* out) {
  const auto wall_ms = [&] {
    return o.now_ms != 0 ? o.now_ms
                         : std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  };
  bool too_large = false;
  const std::string text = read_input(o.input_fd, o.read_limit, too_large);
  StatusInput input;
  if (!too_large) input = parse_status_input(text);
  std::int64_t now = wall_ms();
  std::optional<ClaudeWindows> windows;
  if (input.parsed && input.windows.any()) {
    input.windows.observed_ms = now;
    // Not worth a word on Claude Code's line: the next redraw tries again.
    (void)record_claude_windows(o.home, input.windows);
    windows = input.windows;
  } else {
    windows = load_claude_windows(o.home);
  }
  auto today = load_today_summary(o.home);
  // A count dated ahead of the clock (the clock set back) is counted again too.
  const bool stale = !today || now - today->at_ms >= o.fresh.count() || today->at_ms - now >= o.fresh.count() ||
                     now >= today->day_end_ms;
  if (stale && o.count_today) {
    // Figures a few seconds old are shown at once, the count's for the next
    // redraw; none at all (a new day, a new home) are worth a short wait.
    const bool usable = today && now < today->day_end_ms;
    count_in_background(o, usable ? std::chrono::milliseconds(0) : o.refresh_wait);
    if (auto again = load_today_summary(o.home)) today = again;
    now = wall_ms();
  }
  const std::string line = status_line(today, input.model, windows, now) + "\n";
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  return 0;
}

}  // namespace varnel
