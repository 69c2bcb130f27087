#include <iostream>
#include <string>
#include <vector>

#include "shell/invoke.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "invoke") {
    return brindlewick::run_invoke(std::span(args).subspan(1), std::cout, std::cerr);
  }
  std::cerr << "The tray window arrives with the desktop shell. Meanwhile every command of the\n"
               "panel runs from the command line:\n\n"
               "  brindlewick invoke <command> [<args-json>]\n\n"
               "for example: brindlewick invoke get_settings\n";
  return args.empty() ? 0 : 2;
}
