#include "varnel/cli/doctor.h"
#include "base/url.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include "base/dates.h"
#include "base/file_io.h"
#include "base/json.h"
#include "varnel/cache/history.h"
#include "varnel/cache/store.h"
#include "varnel/logs/config.h"
#include "varnel/report/claude_windows.h"
#include "varnel/report/price_table.h"
#include "varnel/report/stats.h"
#include "varnel/report/zone_choice.h"

namespace varnel {

using brindlewick::PriceTable;
using brindlewick::redact_url;
using brindlewick::without_url_secrets;
namespace fs = std::filesystem;

namespace {

std::string count(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Beyond this a table has probably missed price changes and new models.
constexpr int kStaleDays = 90;

// The table's date and where it comes from; a second line when it is old.
void prices_lines(const brindlewick::Result<PricesInUse>& prices, const fs::path& home, std::int64_t now_ms,
                  DoctorReport& report) {
  const fs::path file = user_prices_path(home);
  if (!prices) {
    report.problems = true;
    report.lines.push_back("prices: " + prices.error() + "; stats and daily fail until it is put right");
  }
  const PriceTable& table = prices ? prices->table : PriceTable::builtin();
  std::string line = "prices: built-in table of " + table.as_of();
  if (prices) line += prices->user_file ? ", with " + file.string() + " over it" : "; no " + file.string();
  report.lines.push_back(line);
  const auto as_of = parse_day(table.as_of());
  const std::int64_t today = now_ms / 86'400'000;  // the UTC day, as the table is dated
  if (as_of && today - *as_of > kStaleDays)
    report.lines.push_back("prices: the built-in table is " + std::to_string(today - *as_of) +
                           " days old; costs may be out of date (a newer varnel has newer prices, and " +
                           file.string() + " can set them)");
}

std::string source_line(const Source& source, const CollectOptions& scan, const PriceTable& prices,
                        std::set<std::string>& unpriced, DoctorReport& report, std::vector<std::string>& warnings) {
  std::string line = "source \"" + source.name + "\" (" + source.tool + "): " + source.root.string();
  std::error_code ec;
  const auto status = fs::status(source.root, ec);
  if (status.type() == fs::file_type::not_found) return line + ": no such folder";
  if (ec) {
    report.problems = true;
    return line + ": " + ec.message();
  }
  if (!fs::is_directory(status)) {
    report.problems = true;
    return line + ": not a folder";
  }
  Diagnostics diag;
  ScanReport scanned;
  const SourceData data = collect_source(source, scan, diag, &scanned);
  warnings.insert(warnings.end(), diag.warnings.begin(), diag.warnings.end());
  std::uint64_t records = 0;
  std::vector<bool> looked_up(data.strings.size(), false);
  for (const auto& a : data.aggregates) {
    records += a.records;
    if (a.tokens.total() == 0 || a.model >= looked_up.size() || looked_up[a.model]) continue;
    looked_up[a.model] = true;
    const std::string& model = data.strings.at(a.model);
    if (!prices.find(model)) unpriced.insert(model.empty() ? "unknown" : model);
  }
  line += ": " + count(scanned.files, "log file", "log files") + ", " + count(records, "record", "records");
  if (diag.anything_skipped()) line += "; " + diag.summary();
  if (diag.unreadable_files + diag.unreadable_folders > 0) report.problems = true;
  if (source.token.empty()) line += "; no token, so never uploaded";
  return line;
}

std::string cache_line(const fs::path& cache_dir, const Config& config, DoctorReport& report) {
  if (cache_dir.empty()) return "cache: not used (--no-cache)";
  for (const auto& s : config.sources) {
    SourceStore store(cache_dir, s);
    if (auto locked = store.lock(); !locked) {
      report.problems = true;
      return "cache: " + locked.error() + "; every run reads all logs again";
    }
  }
  return "cache: " + cache_dir.string() + ": in use";
}

// Claude Code deletes transcripts not active for this many days unless told otherwise.
constexpr std::int64_t kClaudeCleanupDays = 30;

// Claude Code's `cleanupPeriodDays` in the source's settings.json, when set to a number.
std::optional<std::int64_t> cleanup_days(const Source& source, fs::path& file) {
  file = source.root / "settings.json";
  auto text = brindlewick::read_text_file(file);
  if (!text) return std::nullopt;
  const brindlewick::Json j = brindlewick::Json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto it = j.find("cleanupPeriodDays");
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->is_number_integer() ? it->get<std::int64_t>() : static_cast<std::int64_t>(it->get<double>());
}

// How much each source's history keeps, and what shortens the logs it is drawn from.
void history_lines(const fs::path& dir, const Config& config, const Zone& zone, DoctorReport& report) {
  if (dir.empty()) return;
  for (const auto& s : config.sources) {
    const std::string what = "history \"" + s.name + "\": ";
    const HistorySummary h = summarize_history(dir, s);
    const fs::path file = history_path(dir, s);
    std::string line = what + file.string() + ": ";
    if (!h.problem.empty()) {
      report.problems = true;
      line += h.problem + "; the next run renames it and begins a new one from what the logs still hold";
    } else if (!h.exists) {
      line += "none yet";
    } else {
      line += count(h.records, "record", "records");
      if (h.records > 0)
        line += ", " + brindlewick::format_day(zone.day_of(h.first_ms / 1000)) + " to " +
                brindlewick::format_day(zone.day_of(h.last_ms / 1000));
      line += ", " + count(h.bytes, "byte", "bytes");
    }
    report.lines.push_back(line);
    if (!h.set_aside.empty()) {
      std::string names;
      for (const auto& n : h.set_aside) names += (names.empty() ? "" : ", ") + n;
      report.lines.push_back(what + "damaged ones set aside earlier, beside it: " + names);
    }
    if (s.kind != Tool::kClaudeCode) continue;
    fs::path settings;
    const auto days = cleanup_days(s, settings);
    if (!days) {
      report.lines.push_back(what + "Claude Code deletes transcripts after " + std::to_string(kClaudeCleanupDays) +
                             " days (its default; no cleanupPeriodDays in " + settings.string() + ")");
    } else if (*days <= 0) {
      // Reported by its users: 0 does not keep transcripts for ever, it
      // keeps Claude Code from writing them at all.
      report.lines.push_back(what + "warning: cleanupPeriodDays is " + std::to_string(*days) + " in " +
                             settings.string() +
                             ": Claude Code then writes no transcripts, so varnel sees none of its usage; set "
                             "\"cleanupPeriodDays\" to 30 or more (365: a year) in that file");
    } else if (*days < kClaudeCleanupDays) {
      report.lines.push_back(
          what + "warning: cleanupPeriodDays is " + std::to_string(*days) + " in " + settings.string() +
          ": Claude Code deletes transcripts older than " + count(static_cast<std::uint64_t>(*days), "day", "days") +
          "; varnel keeps in its history what it has read of them, but a transcript deleted before a run reads it is "
          "lost; to keep them longer, set \"cleanupPeriodDays\" to 30 or more (365: a year) in that file");
    } else {
      report.lines.push_back(what + "Claude Code deletes transcripts after " +
                             count(static_cast<std::uint64_t>(*days), "day", "days") + " (cleanupPeriodDays in " +
                             settings.string() + ")");
    }
  }
}

constexpr const char* kStatusLineSetting = R"({"statusLine": {"type": "command", "command": "varnel statusline"}})";

// Claude Code's `statusLine.command` in the source's settings.json, when it has one.
std::optional<std::string> status_line_command(const fs::path& file) {
  auto text = brindlewick::read_text_file(file);
  if (!text) return std::nullopt;
  const brindlewick::Json j = brindlewick::Json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto line = j.find("statusLine");
  if (line == j.end() || !line->is_object()) return std::nullopt;
  const auto command = line->find("command");
  if (command == line->end() || !command->is_string()) return std::nullopt;
  return command->get<std::string>();
}

// Whether each Claude Code source runs varnel's status line, which is what
// hands over the plan's windows, and when they were last handed over.
void status_line_lines(const fs::path& home, const Config& config, const Zone& zone, DoctorReport& report) {
  bool any = false;
  for (const auto& s : config.sources) {
    if (s.kind != Tool::kClaudeCode) continue;
    any = true;
    const fs::path file = s.root / "settings.json";
    const std::string what = "statusline \"" + s.name + "\": ";
    const auto command = status_line_command(file);
    if (command && command->find("varnel statusline") != std::string::npos) {
      report.lines.push_back(what + "set up in " + file.string() + " (\"" + *command + "\")");
    } else if (command) {
      report.lines.push_back(what + file.string() + " runs \"" + *command +
                             "\" instead; Claude Code's plan windows reach varnel only through \"varnel statusline\"");
    } else {
      report.lines.push_back(what +
                             "not set up; to show today's usage in Claude Code and hand varnel its plan's "
                             "5-hour and weekly windows, put " +
                             std::string(kStatusLineSetting) + " in " + file.string());
    }
  }
  if (!any) return;
  if (const auto recorded = load_claude_windows(home))
    report.lines.push_back("statusline: Claude Code's plan windows last recorded " +
                           zone.wall_minute(recorded->observed_ms) + ", in " + claude_windows_path(home).string());
  else
    report.lines.push_back("statusline: no plan windows recorded yet (" + claude_windows_path(home).string() +
                           "; Claude Code 2.1.216 or later hands them over, for a plan that has them)");
}

std::string endpoint_line(const Config& config, const DoctorOptions& opt, DoctorReport& report) {
  if (config.endpoint.empty()) return "endpoint: none configured; varnel sync uploads nothing";
  const std::string shown = redact_url(config.endpoint);
  std::unique_ptr<HttpClient> owned;
  HttpClient* http = opt.http;
  if (!http) {
    owned = make_curl_client();
    http = owned.get();
  }
  const HttpResult r = http->probe(config.endpoint, opt.timeout);
  if (!r.error.empty()) {
    report.problems = true;
    return "endpoint: " + shown + ": not reached: " + without_url_secrets(r.error, config.endpoint);
  }
  return "endpoint: " + shown + ": reached (HTTP " + std::to_string(r.status) + "; nothing was sent)";
}

}  // namespace

DoctorReport run_doctor(const DoctorOptions& opt) {
  DoctorReport report;
  Diagnostics diag;
  const fs::path file = config_path(opt.home);
  auto loaded = load_config(opt.home, diag);
  std::error_code ec;
  if (!loaded) {
    report.problems = true;
    report.lines.push_back("config: " + loaded.error());
  } else if (!fs::exists(file, ec)) {
    report.lines.push_back("config: " + file.string() + ": absent, so the default sources");
  } else {
    report.lines.push_back("config: " + file.string() + ": read");
  }
  for (const auto& w : diag.warnings) {
    report.problems = true;
    report.lines.push_back("config: " + w);
  }
  diag.warnings.clear();

  // The sums are split by the tiers of the prices in use, as stats splits them.
  const auto prices = load_prices(opt.home);
  const std::int64_t now_ms =
      opt.now_ms != 0
          ? opt.now_ms
          : std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  prices_lines(prices, opt.home, now_ms, report);
  const PriceTable& table = prices ? prices->table : PriceTable::builtin();
  CollectOptions scan = opt.scan;
  scan.long_context = long_context_thresholds(table);

  const Config config = loaded ? std::move(*loaded) : Config{};
  if (!loaded) report.lines.push_back("sources: unknown until config.json can be read");
  std::set<std::string> unpriced;
  std::vector<std::string> warnings;  // the runs' own, such as a history set aside
  for (const auto& s : config.sources) report.lines.push_back(source_line(s, scan, table, unpriced, report, warnings));
  for (const auto& w : warnings) {
    report.problems = true;
    report.lines.push_back("history: " + w);
  }
  if (loaded && config.sources.empty()) report.lines.push_back("sources: none configured");
  if (unpriced.empty()) {
    report.lines.push_back("unpriced: none; every model seen has a price");
  } else {
    std::string names;
    for (const auto& m : unpriced) names += (names.empty() ? "" : ", ") + m;
    report.lines.push_back("unpriced: " + names + " (their usage costs 0 in stats and daily)");
  }
  report.lines.push_back(cache_line(opt.scan.cache_dir, config, report));
  const ZoneChoice zone = choose_zone(opt.timezone, config, opt.home, diag);
  history_lines(opt.scan.history_dir, config, zone.zone, report);
  status_line_lines(opt.home, config, zone.zone, report);
  if (loaded) report.lines.push_back(endpoint_line(config, opt, report));

  for (const auto& w : diag.warnings) {
    report.problems = true;
    report.lines.push_back("timezone: " + w);
  }
  report.lines.push_back("timezone: " + zone.zone.name() + ", from " + zone.origin);
  return report;
}

}  // namespace varnel
