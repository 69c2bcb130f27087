#include "varnel/report/zone_choice.h"

#include <vector>

#include "state/paths.h"
#include "state/settings.h"

namespace varnel {

ZoneChoice choose_zone(const std::optional<std::string>& flag, const Config& config, const std::filesystem::path& home,
                       Diagnostics& diag) {
  struct Wanted {
    std::optional<std::string> name;
    std::string origin;
  };
  const std::filesystem::path settings_file = brindlewick::settings_file_in(home);
  // The app keeps its defaults when its file cannot be read, and so do we.
  auto settings = brindlewick::read_settings_file(settings_file);
  const Wanted wanted[] = {
      {flag, "--timezone"},
      {config.timezone, "config.json"},
      {settings ? settings->timezone : std::nullopt, "the app's settings (" + settings_file.string() + ")"},
  };
  std::vector<std::string> unknown;
  auto warn = [&](const ZoneChoice& chosen) {
    for (const auto& name : unknown)
      diag.warnings.push_back("unknown timezone \"" + name + "\"; using " + chosen.zone.name() + " from " +
                              chosen.origin);
    return chosen;
  };
  for (const auto& w : wanted) {
    if (!w.name) continue;
    if (auto z = Zone::named(*w.name)) return warn({*z, w.origin});
    unknown.push_back(*w.name);
  }
  const auto tz = brindlewick::env_var("TZ");
  return warn({Zone::system(), tz && !tz->empty() ? "TZ" : "the system"});
}

}  // namespace varnel
