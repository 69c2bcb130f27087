// varnel: the collector tool shipped beside the Brindlewick app.
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "varnel/cli/cli.h"

int main(int argc, char** argv) {
  // A few arenas, not one for each thread: the sources, their walks and the
  // decoding of their indexes allocate side by side, and behind one arena's
  // lock they took turns (a quiet run took half again as long); an arena
  // for every thread would hold a peak's worth of freed memory in each.
  ::mallopt(M_ARENA_MAX, 4);
  std::vector<std::string> args(argv + 1, argv + argc);
  return varnel::run_cli(args, stdout, stderr);
}
