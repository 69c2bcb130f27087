// varnel: the collector tool shipped beside the Brindlewick app.
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "varnel/cli/cli.h"

int main(int argc, char** argv) {
  // The reading threads allocate little, and free it on other threads than
  // their own: one arena lets the memory freed by one serve the next, where
  // an arena for each would hold several peaks' worth at once.
  ::mallopt(M_ARENA_MAX, 1);
  std::vector<std::string> args(argv + 1, argv + argc);
  return varnel::run_cli(args, stdout, stderr);
}
