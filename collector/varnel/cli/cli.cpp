#include "varnel/cli/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "state/paths.h"
#include "varnel/base/clock.h"
#include "varnel/base/version.h"
#include "varnel/cache/collect.h"
#include "varnel/cli/doctor.h"
#include "varnel/cli/statusline.h"
#include "varnel/logs/config.h"
#include "varnel/report/price_table.h"
#include "varnel/report/stats.h"
#include "varnel/report/status_line.h"
#include "varnel/report/zone_choice.h"
#include "varnel/upload/sync.h"

namespace varnel {
namespace fs = std::filesystem;

namespace {

constexpr const char* kHelp = R"(varnel - token usage of AI coding assistants, from their local logs

Usage:
  varnel stats [options]   print this machine's usage as one JSON object:
                           today, the last 30 days, and splits by source,
                           model and repository
  varnel daily [options]   print every day with usage as JSON
  varnel sync [options]    upload new usage records to the configured endpoint
  varnel sources [--pretty] print the sources varnel reads on this machine as
                           JSON ({"machine", "fromFile", "sources": [{"name",
                           "tool", "dir", "present", "hasToken"}]}): the
                           configuration's, else the defaults; no token shown
  varnel doctor [options]  say what varnel sees: the configuration, the
                           prices, each source's logs and the models without
                           a price, the cache, the history and Claude Code's
                           cleanupPeriodDays, whether the endpoint answers
                           (nothing is sent), whether Claude Code runs
                           varnel statusline, and the zone in use
  varnel statusline        Claude Code's status line: reads the object Claude
                           Code writes to standard input, records its plan's
                           5-hour and weekly windows, and prints one line:
                           today's tokens and cost on this machine, the model
                           and the windows; always exits 0. Set up by
                           {"statusLine": {"type": "command", "command":
                           "varnel statusline"}} in ~/.claude/settings.json
  varnel --help            show this help
  varnel --version         show the version

Options:
  --timezone ZONE   group days in this IANA zone (default: the configuration's
                    "timezone", else the one chosen in the app's settings,
                    else TZ, else the system's)
  --since DAY       (daily) first day, YYYY-MM-DD
  --until DAY       (daily) last day, YYYY-MM-DD
  --pretty          indent the JSON
  --no-cache        read every log from the start and leave the cache alone
  --verbose         list every file and folder that was skipped, and say why
                    the cache cannot be used when it cannot

Files:
  ~/.varnel/config.json  {"endpoint": URL, "timezone": ZONE, "sources":
                         [{"name", "tool", "dir", "token"}]}, "tool" one of
                         "claude_code", "codex", "gemini_cli", "qwen_code",
                         "opencode", "kimi_cli" and "droid"; without it:
                         Claude Code in ~/.claude, Codex in ~/.codex, and
                         each other assistant whose folder exists (Gemini CLI
                         ~/.gemini, Qwen Code ~/.qwen, OpenCode
                         ~/.local/share/opencode, Kimi CLI ~/.kimi, Droid
                         ~/.factory); one that cannot be read or parsed stops
                         every command
  ~/.varnel/prices.json  prices of your own, in the shape of the built-in table
                         ({"models": [{"id", "pretty", "input", "output",
                         "cacheWrite", "cacheRead", ...}]}, USD per million
                         tokens): an entry adds a model or replaces the one
                         with its id; one that cannot be read or parsed stops
                         stats and daily
  ~/.varnel/state.json   rewritten by every successful sync
  ~/.varnel/cache/       what was already read; safe to delete
  ~/.varnel/history/     every record ever read, one store per source, so that
                         a log deleted (Claude Code deletes transcripts after
                         cleanupPeriodDays, 30 by default) keeps its usage;
                         not a cache: a damaged store is renamed beside it
                         (<name>.corrupt-<UTC time>), and doctor says what
                         each keeps
  ~/.varnel/claude-limits.json  Claude Code's plan windows as varnel statusline
                         last recorded them; stats shows them as
                         limits.claudeWindows
  ~/.varnel/today.json   today's figures as the last stats counted them, for
                         the status line
  ~/.varnel/desktop-settings.json  the app's settings (desktop-settings-dev.json
                         when VARNEL_WEB_BASE or VARNEL_CONVEX_URL is set)

Environment:
  VARNEL_MACHINE         the machine's name in uploads (default: the host name)

Exit status: 0 success, 1 failure (doctor: a problem found), 2 wrong usage.
)";

struct Options {
  std::string command;
  std::optional<std::string> timezone;
  std::optional<DayNumber> since, until;
  bool pretty = false, no_cache = false, verbose = false;
};

class ProgressLine {
 public:
  explicit ProgressLine(std::FILE* err) : err_(err), enabled_(::isatty(::fileno(err)) == 1) {}
  ~ProgressLine() { clear(); }

  void set_label(std::string label) { label_ = std::move(label); }
  void update(std::uint64_t done, std::uint64_t total) {
    if (!enabled_ || total == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - start_ < std::chrono::seconds(1)) return;
    const int pct = static_cast<int>(done * 100 / total);
    const std::string what = label_.empty() ? "logs" : label_ + " logs";
    std::fprintf(err_, "\r\033[Kvarnel: reading %s %3d%% (%llu of %llu MB)", what.c_str(), pct,
                 static_cast<unsigned long long>(done >> 20), static_cast<unsigned long long>(total >> 20));
    std::fflush(err_);
    shown_ = true;
  }
  void uploading(const std::string& source, std::size_t done, std::size_t total) {
    if (!enabled_ || total == 0) return;
    if (std::chrono::steady_clock::now() - start_ < std::chrono::seconds(1)) return;
    std::fprintf(err_, "\r\033[Kvarnel: uploading %s: %zu of %zu records", source.c_str(), done, total);
    std::fflush(err_);
    shown_ = true;
  }
  void clear() {
    if (shown_) {
      std::fprintf(err_, "\r\033[K");
      std::fflush(err_);
      shown_ = false;
    }
  }

 private:
  std::FILE* err_;
  bool enabled_;
  bool shown_ = false;
  std::string label_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

void print_json(std::FILE* out, const Json& j, bool pretty) {
  const std::string text = j.dump(pretty ? 2 : -1, ' ', false, Json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fputc('\n', out);
}

void report_diagnostics(std::FILE* err, const Diagnostics& diag, bool verbose) {
  for (const auto& w : diag.warnings) std::fprintf(err, "varnel: %s\n", w.c_str());
  // The answer is right without the cache, only slower: not worth a word unless asked.
  if (verbose && !diag.cache_problem.empty())
    std::fprintf(err, "varnel: %s; every run reads all logs again\n", diag.cache_problem.c_str());
  if (diag.anything_skipped()) {
    std::fprintf(err, "varnel: %s%s\n", diag.summary().c_str(), verbose ? ":" : " (--verbose lists them)");
    if (verbose)
      for (const auto& d : diag.details) std::fprintf(err, "  %s\n", d.c_str());
  }
}

std::vector<SourceUsage> collect(const Config& config, const CollectOptions& options, Diagnostics& diag,
                                 std::vector<SourceData>& keep, ProgressLine& progress) {
  const std::size_t n = config.sources.size();
  keep.assign(n, SourceData{});
  // With a core to spare the sources are read side by side: a run that has
  // little to read costs mostly its calls to the kernel, which do not share.
  const bool side_by_side = n > 1 && usable_cores() > 1;
  std::vector<Diagnostics> diags(n);
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> shown(n);
  auto one = [&](std::size_t i) {
    const Source& s = config.sources[i];
    CollectOptions o = options;
    if (side_by_side) {
      o.progress = [&, i](std::uint64_t d, std::uint64_t t) {
        std::lock_guard lock(mu);
        shown[i] = {d, t};
        std::uint64_t done = 0, total = 0;
        for (const auto& [sd, st] : shown) {
          done += sd;
          total += st;
        }
        progress.update(done, total);
      };
    } else {
      progress.set_label(s.name.empty() ? s.tool : s.name);
      o.progress = [&progress](std::uint64_t d, std::uint64_t t) { progress.update(d, t); };
    }
    keep[i] = collect_source(s, o, diags[i]);
  };
  if (side_by_side) {
    // As many threads as cores, each taking the next source: one for each
    // source would only wait for a core, and each costs its start.
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < n;) one(i);
    };
    std::vector<std::thread> others;
    for (std::size_t t = 1; t < std::min<std::size_t>(n, usable_cores()); ++t) others.emplace_back(worker);
    worker();
    for (auto& t : others) t.join();
  } else {
    for (std::size_t i = 0; i < n; ++i) one(i);
  }
  // In the sources' order, as if read one after the other.
  for (auto& d : diags) diag.merge(d);
  progress.clear();
  std::vector<SourceUsage> usage;
  for (std::size_t i = 0; i < n; ++i)
    usage.push_back({&config.sources[i], &keep[i].strings, &keep[i].aggregates, &keep[i].limits, &keep[i].recent});
  return usage;
}

int usage_error(std::FILE* err, const std::string& text) {
  std::fprintf(err, "varnel: %s\nTry 'varnel --help'.\n", text.c_str());
  return 2;
}

}  // namespace

int run_cli(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  Options opt;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      (void)name;
      return args[++i];
    };
    if (a == "-h" || a == "--help" || a == "help") {
      std::fputs(kHelp, out);
      return 0;
    }
    if (a == "-V" || a == "--version" || a == "version") {
      std::fprintf(out, "varnel %s\n", kVersion);
      return 0;
    }
    if (a == "--pretty") opt.pretty = true;
    else if (a == "--no-cache") opt.no_cache = true;
    else if (a == "--verbose" || a == "-v") opt.verbose = true;
    else if (a == "--timezone" || a == "--since" || a == "--until") {
      auto v = value(a.c_str());
      if (!v) return usage_error(err, a + " needs a value");
      if (a == "--timezone") {
        opt.timezone = *v;
      } else {
        auto d = parse_day(*v);
        if (!d) return usage_error(err, a + " wants a day as YYYY-MM-DD, not \"" + *v + "\"");
        (a == "--since" ? opt.since : opt.until) = *d;
      }
    } else if (!a.empty() && a[0] == '-') {
      return usage_error(err, "unknown option " + a);
    } else if (opt.command.empty()) {
      opt.command = a;
    } else {
      return usage_error(err, "unexpected argument \"" + a + "\"");
    }
  }
  if (opt.command.empty()) return usage_error(err, "which command? stats, daily, sync, sources, doctor or statusline");
  if (opt.command != "stats" && opt.command != "daily" && opt.command != "sync" && opt.command != "doctor" &&
      opt.command != "sources" && opt.command != "statusline")
    return usage_error(err, "unknown command \"" + opt.command + "\"");
  if ((opt.since || opt.until) && opt.command != "daily")
    return usage_error(err, "--since and --until belong to 'varnel daily'");

  auto home = brindlewick::home_dir();
  if (!home) {
    std::fprintf(err, "%s\n", home.error().c_str());
    return 1;
  }
  if (opt.command == "statusline") {
    StatuslineOptions so;
    so.home = *home;
    so.count_today = [] {
      std::FILE* null = std::fopen("/dev/null", "w");
      if (!null) return;
      run_cli({"stats"}, null, null);
      std::fclose(null);
    };
    return run_statusline(so, out);
  }
  CollectOptions scan;
  if (!opt.no_cache) scan.cache_dir = *home / ".varnel" / "cache";
  // Not the cache's to leave alone: without it a deleted log would take its usage along.
  scan.history_dir = *home / ".varnel" / "history";
  scan.threads = std::min(usable_cores(), 4u);

  if (opt.command == "doctor") {
    // Its own account of a broken configuration, among everything else.
    DoctorOptions d;
    d.home = *home;
    d.timezone = opt.timezone;
    d.scan = scan;
    const DoctorReport report = run_doctor(d);
    for (const auto& line : report.lines) std::fprintf(out, "%s\n", line.c_str());
    return report.problems ? 1 : 0;
  }

  Diagnostics diag;
  // A configuration that cannot be read would give wrong figures, or a sync
  // that fails for some other reason: say what is wrong with it instead.
  auto loaded = load_config(*home, diag);
  if (!loaded) {
    std::fprintf(err, "%s\n", loaded.error().c_str());
    return 1;
  }
  const Config config = std::move(*loaded);
  if (opt.command == "sources") {
    // What the app sets upload tokens up for when it signs in: the sources
    // a sync would read, and under which machine name.
    Json sources = Json::array();
    for (const Source& s : config.sources) {
      struct stat st;
      const bool present = ::stat(s.root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      sources.push_back(Json{
          {"name", s.name}, {"tool", s.tool}, {"dir", s.dir}, {"present", present}, {"hasToken", !s.token.empty()}});
    }
    print_json(out, Json{{"machine", machine_name()}, {"fromFile", config.from_file}, {"sources", sources}},
               opt.pretty);
    report_diagnostics(err, diag, opt.verbose);
    return 0;
  }
  // The sums are split by the tiers of the prices in use. A sync prices
  // nothing, so a broken prices.json stops only what shows costs; the sync
  // then splits by the built-in tiers.
  const auto prices = load_prices(*home);
  if (!prices && opt.command != "sync") {
    std::fprintf(err, "%s\n", prices.error().c_str());
    return 1;
  }
  const PriceTable& table = prices ? prices->table : PriceTable::builtin();
  scan.long_context = long_context_thresholds(table);
  ProgressLine progress(err);

  if (opt.command == "sync") {
    SyncOptions so;
    so.home = *home;
    so.scan = scan;
    so.scan.progress = [&progress](std::uint64_t d, std::uint64_t t) { progress.update(d, t); };
    progress.set_label("");
    so.progress = [&progress](const std::string& source, std::size_t done, std::size_t total) {
      progress.uploading(source, done, total);
    };
    SyncOutcome r = run_sync(config, so, diag);
    progress.clear();
    std::fputs(r.out.c_str(), out);
    if (r.exit_code == 0) report_diagnostics(err, diag, opt.verbose);
    for (const auto& line : r.err) std::fprintf(err, "%s\n", line.c_str());
    return r.exit_code;
  }

  const Zone zone = choose_zone(opt.timezone, config, *home, diag).zone;
  std::vector<SourceData> keep;
  const std::vector<SourceUsage> usage = collect(config, scan, diag, keep, progress);
  RepositoryResolver repos;
  if (opt.command == "stats") {
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const Json stats = local_stats(usage, zone, now, repos, table, load_claude_windows(*home));
    print_json(out, stats, opt.pretty);
    // What the status line shows, in the zone it would be counted in.
    if (!opt.timezone) {
      const DayNumber today = zone.day_of(now / 1000);
      (void)write_today_summary(*home, summary_of(stats, now, zone.start_of(today + 1) * 1000));
    }
  } else {
    print_json(out, daily_report(usage, zone, opt.since, opt.until, table), opt.pretty);
  }
  report_diagnostics(err, diag, opt.verbose);
  return 0;
}

}  // namespace varnel
