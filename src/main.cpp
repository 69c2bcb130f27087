#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "commands/invoke.h"
#include "shell/desktop.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "invoke") {
    const std::vector<std::string> args(argv + 2, argv + argc);
    return brindlewick::run_invoke(args, std::cout, std::cerr);
  }
  const int code = brindlewick::run_desktop(argc, argv);
  // Leave without destructors: the task pool's would wait for running jobs.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}
