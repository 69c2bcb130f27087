#include "varnel/base/clock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

namespace varnel {

namespace {

std::string zoneinfo_dir() {
  const char* dir = std::getenv("TZDIR");
  return dir && *dir ? dir : "/usr/share/zoneinfo";
}

// A zone name is accepted when the zone database has a TZif file for it.
bool is_known_zone(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) return false;
  std::ifstream in(zoneinfo_dir() + "/" + std::string(name), std::ios::binary);
  char magic[4] = {};
  return in.read(magic, 4) && std::memcmp(magic, "TZif", 4) == 0;
}

std::string system_zone_name() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string_view v = tz;
    if (v.front() == ':') v.remove_prefix(1);
    const auto pos = v.find("zoneinfo/");
    if (pos != std::string_view::npos) v.remove_prefix(pos + 9);
    return std::string(v);
  }
  char buf[4096];
  const ssize_t n = ::readlink("/etc/localtime", buf, sizeof buf - 1);
  if (n > 0) {
    std::string_view target(buf, static_cast<std::size_t>(n));
    const auto pos = target.find("zoneinfo/");
    if (pos != std::string_view::npos && pos + 9 < target.size()) return std::string(target.substr(pos + 9));
  }
  if (std::ifstream tzfile("/etc/timezone"); tzfile) {
    std::string line;
    if (std::getline(tzfile, line) && !line.empty()) return line;
  }
  return "UTC";
}

}  // namespace

std::optional<Zone> Zone::named(std::string_view name) {
  if (!is_known_zone(name)) return std::nullopt;
  Zone z;
  z.name_ = std::string(name);
  z.tz_ = ":" + z.name_;
  return z;
}

Zone Zone::system() {
  Zone z;
  z.name_ = system_zone_name();
  z.from_env_ = true;
  return z;
}

void Zone::activate() const {
  // Remember the TZ the process started with, so that the system zone can be
  // selected again after a named one.
  static const std::optional<std::string> original = [] {
    const char* tz = std::getenv("TZ");
    return tz ? std::optional<std::string>(tz) : std::nullopt;
  }();
  if (from_env_) {
    if (original) ::setenv("TZ", original->c_str(), 1);
    else ::unsetenv("TZ");
  } else {
    ::setenv("TZ", tz_.c_str(), 1);
  }
  ::tzset();
}

DayNumber Zone::day_of(std::int64_t epoch_seconds) const {
  activate();
  const std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return static_cast<DayNumber>(epoch_seconds / 86400);
  return day_number({tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)});
}

std::int64_t Zone::start_of(DayNumber day) const {
  activate();
  auto day_at = [](std::int64_t secs) {
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return day_number({tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)});
  };
  // Every zone's offset lies within ±26 hours of UTC, so the local midnight
  // lies in this window; the day is non-decreasing in time over it.
  const std::int64_t utc_midnight = static_cast<std::int64_t>(day) * 86400;
  std::int64_t lo = utc_midnight - 26 * 3600;  // day_at(lo) < day
  std::int64_t hi = utc_midnight + 26 * 3600;  // day_at(hi) >= day
  while (hi - lo > 1) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    if (day_at(mid) >= day) hi = mid;
    else lo = mid;
  }
  return hi;
}

std::string Zone::wall_minute(std::int64_t epoch_ms) const {
  activate();
  const std::time_t t = static_cast<std::time_t>(epoch_ms >= 0 ? epoch_ms / 1000 : (epoch_ms - 999) / 1000);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return format_timestamp_ms(epoch_ms).substr(0, 16);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min);
  return buf;
}

DayGrid::DayGrid(const Zone& zone, DayNumber first, DayNumber last) : first_(first) {
  if (last < first) last = first - 1;
  starts_.reserve(static_cast<std::size_t>(last - first + 2));
  for (DayNumber d = first; d <= last + 1; ++d) starts_.push_back(zone.start_of(d) * 1000);
}

std::optional<std::size_t> DayGrid::index_of(std::int64_t epoch_ms) const {
  if (starts_.size() < 2 || epoch_ms < starts_.front() || epoch_ms >= starts_.back()) return std::nullopt;
  const auto it = std::upper_bound(starts_.begin(), starts_.end(), epoch_ms);
  return static_cast<std::size_t>(it - starts_.begin() - 1);
}

}  // namespace varnel
