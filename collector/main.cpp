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
  // Large blocks are the kernel's own, handed back when freed. Left to
  // itself the allocator raises this bound to the largest block it freed,
  // and then keeps every large block freed since (a 1 GB first count held
  // 5 MiB more at its peak).
  ::mallopt(M_MMAP_THRESHOLD, 256 << 10);
  std::vector<std::string> args(argv + 1, argv + argc);
  return varnel::run_cli(args, stdout, stderr);
}
