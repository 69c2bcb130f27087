// The record of Claude Code's plan windows that `varnel statusline` keeps
// and `varnel stats` reads: a small JSON file, replaced whole.
#include "varnel/report/claude_windows.h"

#include <cmath>

#include "base/file_io.h"
#include "base/json.h"
#include "base/lock_file.h"

namespace varnel {

using brindlewick::fail;
using brindlewick::Json;
using brindlewick::Status;
namespace fs = std::filesystem;

namespace {

// Same figures seen again within this are not written again.
constexpr std::int64_t kRewriteMs = 60'000;

Json window_json(const ClaudeWindow& w) {
  if (!w.present) return nullptr;
  return Json{{"usedPercent", w.used_percent}, {"resetsAt", w.has_resets ? Json(w.resets_ms) : Json(nullptr)}};
}

ClaudeWindow window_of(const Json& j) {
  ClaudeWindow w;
  if (!j.is_object()) return w;
  const auto used = j.find("usedPercent");
  if (used == j.end() || !used->is_number()) return w;
  w.used_percent = used->get<double>();
  if (!std::isfinite(w.used_percent)) return ClaudeWindow{};
  w.present = true;
  const auto resets = j.find("resetsAt");
  if (resets != j.end() && resets->is_number_integer()) {
    w.resets_ms = resets->get<std::int64_t>();
    w.has_resets = true;
  }
  return w;
}

bool same_figures(const ClaudeWindow& a, const ClaudeWindow& b) {
  return a.present == b.present && a.used_percent == b.used_percent && a.has_resets == b.has_resets &&
         a.resets_ms == b.resets_ms;
}

}  // namespace

fs::path claude_windows_path(const fs::path& home) { return home / ".varnel" / "claude-limits.json"; }

std::optional<ClaudeWindows> load_claude_windows(const fs::path& home) {
  auto text = brindlewick::read_text_file(claude_windows_path(home));
  if (!text) return std::nullopt;
  const Json j = Json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto at = j.find("observedAt");
  if (at == j.end() || !at->is_number_integer()) return std::nullopt;
  ClaudeWindows w;
  w.observed_ms = at->get<std::int64_t>();
  if (const auto f = j.find("fiveHour"); f != j.end()) w.five_hour = window_of(*f);
  if (const auto s = j.find("sevenDay"); s != j.end()) w.seven_day = window_of(*s);
  if (!w.any()) return std::nullopt;
  return w;
}

Status record_claude_windows(const fs::path& home, const ClaudeWindows& windows) {
  if (!windows.any()) return {};
  const fs::path path = claude_windows_path(home);
  if (auto made = brindlewick::make_directories(path.parent_path()); !made)
    return fail("cannot write " + path.string() + ": " + made.error());
  // Held only while the record is read and replaced: a run that cannot have
  // it soon leaves the writing to the one that has.
  auto held = brindlewick::LockFile::acquire(home / ".varnel" / "claude-limits.lock", std::chrono::milliseconds(100),
                                             std::chrono::milliseconds(2));
  if (!held) return fail("cannot lock " + path.string() + "; another run is writing it");
  if (const auto old = load_claude_windows(home)) {
    if (old->observed_ms > windows.observed_ms) return {};
    if (windows.observed_ms - old->observed_ms < kRewriteMs && same_figures(old->five_hour, windows.five_hour) &&
        same_figures(old->seven_day, windows.seven_day))
      return {};
  }
  const Json j{{"observedAt", windows.observed_ms},
               {"fiveHour", window_json(windows.five_hour)},
               {"sevenDay", window_json(windows.seven_day)}};
  if (auto written = brindlewick::replace_file_unflushed(path, j.dump()); !written)
    return fail("cannot write " + path.string() + ": " + written.error());
  return {};
}

}  // namespace varnel
