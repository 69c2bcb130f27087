// varnel: the collector tool shipped beside the Brindlewick app.
#include <cstdio>
#include <string>
#include <vector>

#include "varnel/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return varnel::run_cli(args, stdout, stderr);
}
