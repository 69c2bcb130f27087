#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace varnel {

// The whole command line: `varnel stats|daily|sync|--help|--version`.
// Returns the exit status: 0 success, 1 failure, 2 a usage error.
int run_cli(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace varnel
