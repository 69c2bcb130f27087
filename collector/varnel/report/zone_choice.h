#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "varnel/base/clock.h"
#include "varnel/base/diagnostics.h"
#include "varnel/logs/config.h"

namespace varnel {

struct ZoneChoice {
  Zone zone;
  std::string origin;  // where it came from, for people: "config.json", "TZ", ...
};

// The zone that draws the days: `flag` (--timezone), then config.json's
// `timezone`, then the one chosen in the app's settings (the current
// profile's file, as the app picks it), then TZ and the system's. An unknown
// name is a warning and the next in line counts.
ZoneChoice choose_zone(const std::optional<std::string>& flag, const Config& config, const std::filesystem::path& home,
                       Diagnostics& diag);

}  // namespace varnel
