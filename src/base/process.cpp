#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/os_error.h"
#include "base/unique_fd.h"

extern char** environ;

namespace brindlewick {
namespace {

struct Pipe {
  UniqueFd read, write;
};

Status make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return {};
}

// Reaps the child whatever happens to the caller, so no zombie is left behind.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

Result<ProcessOutput> run_process(const std::filesystem::path& program,
                                  const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit) {
  Pipe out, err;
  BW_TRY(make_pipe(out));
  BW_TRY(make_pipe(err));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  // The app may ignore SIGPIPE or block signals; the child starts clean.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  std::string program_text = program.string();
  argv.push_back(program_text.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program_text.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(os_error_text(rc));
  out.write.reset();
  err.write.reset();

  ProcessOutput result;
  // A pidfd lets one poll wait for the exit and the pipes alike, so a child that
  // closes its pipes and then hangs is still bounded by the deadline.
  const UniqueFd pidfd_owner(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const int pidfd = pidfd_owner.get();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[3] = {{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}, {pidfd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_pipes = 2;
  bool exited = false;
  int status = 0;
  char buf[65536];
  while (open_pipes > 0 || !exited) {
    if (pidfd < 0 && open_pipes == 0) {  // no pidfd (old kernel): plain wait
      status = wait_for(pid);
      exited = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    const int ready = ::poll(fds, 3, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::kill(-pid, SIGKILL);
      if (!exited) wait_for(pid);
      return fail(os_error_text(e));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;  // the Pipe guard closes it
        --open_pipes;
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      status = wait_for(pid);
      exited = true;
      fds[2].fd = -1;
    }
  }
  if (result.timed_out) {
    ::kill(-pid, SIGKILL);
    if (!exited) status = wait_for(pid);
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

namespace {

std::vector<std::string>& kept_from_url_opener() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

void keep_from_url_opener(std::string name) { kept_from_url_opener().push_back(name + "="); }

Result<int> spawn_url_opener(const std::string& url) {
  if (url.empty() || url.front() == '-') return fail("refused to open " + url);
  const char* path_var = std::getenv("PATH");
  const auto opener = find_on_path("xdg-open", path_var ? path_var : "/usr/bin:/bin");
  if (!opener) return fail("xdg-open not found on PATH");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string program = opener->string();
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  std::vector<char*> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto& kept = kept_from_url_opener();
    if (std::none_of(kept.begin(), kept.end(),
                     [&](const std::string& prefix) { return text.starts_with(prefix); })) {
      env.push_back(*entry);
    }
  }
  env.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail("xdg-open: " + os_error_text(rc));
  return static_cast<int>(pid);
}

std::optional<std::filesystem::path> find_on_path(std::string_view name,
                                                  std::string_view search_path) {
  while (true) {
    const auto colon = search_path.find(':');
    const auto dir = search_path.substr(0, colon);
    if (!dir.empty()) {
      const auto candidate = std::filesystem::path(dir) / name;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

}  // namespace brindlewick
