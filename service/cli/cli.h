#pragma once

namespace brindlewick::service {

// brindlewick-service's command line: options, then a command (`serve` when
// none). Returns the process's exit status.
int run_service(int argc, char** argv);

}  // namespace brindlewick::service
