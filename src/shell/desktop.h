#pragma once

namespace brindlewick {

// The tray app: the panel window with the page, the tray icon, the main loop.
// Returns the exit code once the loop has ended (or at once when start-up
// fails, after printing why); the caller then ends the process without running
// destructors, since background jobs are never waited for.
int run_desktop(int argc, char** argv);

}  // namespace brindlewick
