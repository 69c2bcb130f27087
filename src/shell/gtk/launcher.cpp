#include "shell/gtk/launcher.h"

#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "state/os_error.h"

extern char** environ;

namespace brindlewick {

Status open_with_default_handler(const std::string& url) {
  // xdg-open would read such an argument as an option, not as an address.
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
  // Its own session: a terminal's signals to the app do not reach the browser.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  std::string program = opener->string();
  std::string argument = url;
  std::vector<char*> argv{program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(os_error_text(rc));

  g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
  return {};
}

}  // namespace brindlewick
