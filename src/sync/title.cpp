#include "sync/title.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <mutex>

#include "account/backend.h"
#include "base/utf8.h"
#include "state/device_auth.h"
#include "state/paths.h"
#include "state/settings.h"
#include "sync/alerts.h"
#include "sync/usage_limit.h"

namespace brindlewick {
namespace {

// A day's entry, the account's series' or the stats' today: its tokens
// (needed), its cost and its day when there.
std::optional<TodayFigures> today_of(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto tokens = entry.find("tokens");
  if (tokens == entry.end() || !tokens->is_number()) return std::nullopt;
  TodayFigures figures{tokens->get<double>(), std::nullopt, std::nullopt};
  if (const auto cost = entry.find("cost"); cost != entry.end() && cost->is_number())
    figures.cost = cost->get<double>();
  if (const auto day = entry.find("day"); day != entry.end() && day->is_string())
    figures.day = day->get<std::string>();
  return figures;
}

// Today from the account, or none so the caller falls back.
std::optional<TodayFigures> account_today(Clock& clock) {
  const auto auth = load_device_auth();
  if (!auth) return std::nullopt;
  const auto since_epoch = clock.now().time_since_epoch();
  if (since_epoch.count() < 0) return std::nullopt;
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  const RuntimeConfig config = runtime_config();

  std::string token = auth->token;
  if (auth->exp <= now + 60) {
    auto fresh = refresh_access_token(config.webBase, auth->sessionId);
    if (!fresh) return std::nullopt;
    token = std::move(*fresh);
  }
  Json args{{"range", "30D"}};
  if (auto zone = load_settings().timezone) {
    args["timezone"] = *zone;
  } else if (auto automatic = automatic_timezone()) {
    args["timezone"] = *automatic;
  }
  auto value = query_function(config.convexUrl, token, "dashboard:overview", args);
  if (!value || !value->is_object()) return std::nullopt;
  const auto series = value->find("series");
  if (series == value->end() || !series->is_array() || series->empty()) return std::nullopt;
  return today_of(series->back());
}

// What `varnel stats` printed, or none on any failure.
std::optional<Json> local_stats(const CollectorRunner& collector) {
  auto out = collector.run("stats");
  if (!out) return std::nullopt;
  try {
    Json stats = Json::parse(*out);
    if (stats.is_object()) return stats;
  } catch (const Json::exception&) {
  }
  return std::nullopt;
}

std::optional<TodayFigures> local_today(const Json& stats) {
  const auto today = stats.find("today");
  if (today == stats.end()) return std::nullopt;
  auto figures = today_of(*today);
  if (!figures) return std::nullopt;
  // The stats' today is their last day.
  figures->day.reset();
  const auto days = stats.find("days");
  if (days != stats.end() && days->is_array() && !days->empty() && days->back().is_object()) {
    const auto day = days->back().find("day");
    if (day != days->back().end() && day->is_string()) figures->day = day->get<std::string>();
  }
  return figures;
}

}  // namespace

std::string format_title_count(double x) {
  struct Unit {
    double size;
    const char* suffix;
  };
  static constexpr Unit kUnits[] = {{1e12, "T"}, {1e9, "B"}, {1e6, "M"}, {1e3, "K"}};
  const double a = std::fabs(x);
  double scaled = x;
  const char* suffix = "";
  for (const auto& unit : kUnits) {
    if (a >= unit.size) {
      scaled = x / unit.size;
      suffix = unit.suffix;
      break;
    }
  }
  // glibc prints the exact binary value rounded half to even, as wanted.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.2f", scaled);
  std::string text = buf;
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text + suffix;
}

std::optional<std::string> system_timezone(const std::filesystem::path& localtime) {
  char buf[4096];
  const ssize_t n = ::readlink(localtime.c_str(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  const std::string target(buf, static_cast<size_t>(n));
  if (!is_valid_utf8(target)) return std::nullopt;
  constexpr std::string_view kMarker = "zoneinfo/";
  const auto first = target.find(kMarker);
  if (first == std::string::npos) return std::nullopt;
  const auto start = first + kMarker.size();
  const auto end = target.find(kMarker, start);
  std::string zone =
      target.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (zone.empty()) return std::nullopt;
  return zone;
}

std::optional<std::string> automatic_timezone(const std::filesystem::path& localtime) {
  // The same reading as varnel's, so that the tray's day is the hero's.
  if (auto tz = env_var("TZ"); tz && !tz->empty()) {
    std::string_view zone = *tz;
    if (zone.front() == ':') zone.remove_prefix(1);
    constexpr std::string_view kMarker = "zoneinfo/";
    if (const auto at = zone.find(kMarker); at != std::string_view::npos) {
      zone.remove_prefix(at + kMarker.size());
    }
    if (!zone.empty() && is_valid_utf8(zone)) return std::string(zone);
  }
  return system_timezone(localtime);
}

void refresh_menu_title(Host& host, const CollectorRunner& collector, Clock& clock) {
  if (!host.has_status_item()) return;
  // One at a time, so that the refresh begun last shows last: one begun
  // before a sign-out must not put the account's figure back after it.
  static std::mutex refreshing;
  std::lock_guard lock(refreshing);
  std::optional<TodayFigures> today = account_today(clock);
  // Limits are this machine's even while the title is the account's.
  const std::optional<Json> stats = local_stats(collector);
  if (!today && stats) today = local_today(*stats);
  if (today) {
    std::string title = format_title_count(*today->tokens);
    if (current_profile() == "dev") title += " dev";
    host.set_title(std::move(title));
  }
  host.set_tooltip_limit(stats ? most_used_limit(*stats) : std::nullopt);
  raise_alerts(host, stats ? running_windows(*stats) : std::vector<LimitWindow>{},
               today.value_or(TodayFigures{}), clock);
}

}  // namespace brindlewick
