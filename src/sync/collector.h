#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brindlewick {

// Where the collector tool lives: by default `varnel` beside the app's own
// executable. Tests point it at a fake.
using CollectorLocator = std::function<Result<std::filesystem::path>()>;

Result<std::filesystem::path> collector_beside_executable();

inline constexpr std::chrono::seconds kCollectorTimeLimit{600};

struct CollectorRunner {
  CollectorLocator locate = collector_beside_executable;
  std::chrono::milliseconds time_limit = kCollectorTimeLimit;

  // Runs the tool with exactly one argument ("sync" or "stats") and returns its
  // standard output. Fails with "cannot locate app executable: ...",
  // "failed to run collector: <OS error>", "collector timed out after 600 s",
  // or, on a non-zero exit or a signal, its standard error unchanged.
  Result<std::string> run(std::string_view argument) const;
};

}  // namespace brindlewick
