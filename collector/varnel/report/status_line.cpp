// `varnel statusline`'s parts that know no process: Claude Code's input, the
// summary of today that `varnel stats` leaves, and the line itself.
#include "varnel/report/status_line.h"

#include <simdjson.h>

#include <cmath>
#include <cstdio>

#include "base/dates.h"
#include "base/file_io.h"
#include "varnel/logs/members.h"

namespace varnel {

using brindlewick::fail;
using brindlewick::Json;
using brindlewick::Status;
namespace fs = std::filesystem;
namespace od = simdjson::ondemand;
using members::for_members;
using members::read_number;
using members::read_string;
using simdjson::error_code;
using simdjson::SUCCESS;

namespace {

// {used_percentage, resets_at}: a percentage and the reset in seconds since
// the epoch (a timestamp text is taken too).
error_code read_window(od::value& v, ClaudeWindow& w) {
  // Set by `read_number` through its last argument, and the only thing that lets a window count as
  // present, so a reset time without a percentage is not enough.
  bool used = false;
  double percent = 0;
  auto e = for_members(v, [&](od::raw_json_string k, od::value& wv) -> error_code {
    if (k == "used_percentage") return read_number(wv, percent, used);
    if (k == "resets_at") {
      od::json_type t;
      if (auto te = wv.type().get(t)) return te;
      if (t == od::json_type::number) {
        double s = 0;
        bool present = false;
        if (auto ne = read_number(wv, s, present)) return ne;
        // The upper bound keeps the product in range: just under 1e13 seconds gives just under
        // 1e16 ms, which `llround` and an int64 can hold. A value outside the bounds leaves the
        // window without a reset time, not invalid.
        if (present && s > 0 && s < 1e13) {
          w.resets_ms = static_cast<std::int64_t>(std::llround(s * 1000));
          w.has_resets = true;
        }
      } else if (t == od::json_type::string) {
        std::string_view text;
        if (auto se = wv.get_string().get(text)) return se;
        if (auto ms = brindlewick::parse_timestamp_ms(text)) {
          w.resets_ms = *ms;
          w.has_resets = true;
        }
      }
    }
    // A member with another name, or a `resets_at` of another type, is passed over without failing
    // the window.
    return SUCCESS;
  });
  w.present = used && percent >= 0;
  w.used_percent = percent;
  // Clears a reset time that was read without a usable percentage, so an absent window carries no
  // leftover fields. The error is returned only after this, so `w` is consistent either way.
  if (!w.present) w = ClaudeWindow{};
  return e;
}

std::string two_places(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

std::string one_place(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Rounds down before formatting, as "%.0f" alone would round to nearest: 99.6 gives "99%", and
// "100%" appears only once the limit is reached.
std::string whole_percent(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f%%", std::floor(v));
  return buf;
}

}  // namespace

StatusInput parse_status_input(std::string_view text) {
  StatusInput in;
  // simdjson reads a little past the end of its input, so the text is copied into a buffer with
  // the padding it requires.
  simdjson::padded_string padded(text);
  od::parser parser;
  od::document doc;
  if (parser.iterate(padded).get(doc) != SUCCESS) return in;
  od::object obj;
  if (doc.get_object().get(obj) != SUCCESS) return in;
  std::string_view display, id;
  // Filled apart from the result and copied into it only once the whole input has been read, so a
  // late error cannot leave half-read limits in what the caller gets.
  ClaudeWindows windows;
  const error_code e = for_members(obj, [&](od::raw_json_string k, od::value& v) -> error_code {
    if (k == "model")
      return for_members(v, [&](od::raw_json_string mk, od::value& mv) -> error_code {
        if (mk == "display_name") return read_string(mv, display);
        if (mk == "id") return read_string(mv, id);
        return SUCCESS;
      });
    if (k == "rate_limits")
      return for_members(v, [&](od::raw_json_string rk, od::value& rv) -> error_code {
        if (rk == "five_hour") return read_window(rv, windows.five_hour);
        if (rk == "seven_day") return read_window(rv, windows.seven_day);
        return SUCCESS;
      });
    return SUCCESS;
  });
  // The model's name is shown whatever follows it in an object that is
  // whole but holds something amiss; limits are recorded only from an input
  // read through.
  in.model = std::string(display.empty() ? id : display);
  if (e != SUCCESS || !members::at_end(doc)) return in;
  in.parsed = true;
  in.windows = windows;
  return in;
}

fs::path today_summary_path(const fs::path& home) { return home / ".varnel" / "today.json"; }

// `stats` must hold `days` and `today`, since `at` throws on a missing key; the members inside
// them fall back to empty or zero.
TodaySummary summary_of(const Json& stats, std::int64_t now_ms, std::int64_t day_end_ms) {
  TodaySummary s;
  s.at_ms = now_ms;
  s.day_end_ms = day_end_ms;
  s.timezone = stats.value("timezone", "");
  const Json& days = stats.at("days");
  // `days` runs oldest first, so its last entry is today and gives the date.
  if (!days.empty()) s.day = days.back().value("day", "");
  const Json& today = stats.at("today");
  s.tokens = today.value("tokens", std::uint64_t{0});
  s.cost = today.value("cost", 0.0);
  return s;
}

Status write_today_summary(const fs::path& home, const TodaySummary& s) {
  // `load_today_summary` reads these same keys and rejects a file lacking any of the four numbers,
  // so a key renamed here must be renamed there too.
  const Json j{{"day", s.day},   {"timezone", s.timezone}, {"tokens", s.tokens},
               {"cost", s.cost}, {"at", s.at_ms},          {"dayEnd", s.day_end_ms}};
  const fs::path path = today_summary_path(home);
  Status written = brindlewick::make_directories(path.parent_path());
  if (written) written = brindlewick::replace_file_unflushed(path, j.dump());
  if (!written) return fail("cannot write " + path.string() + ": " + written.error());
  return {};
}

std::optional<TodaySummary> load_today_summary(const fs::path& home) {
  auto text = brindlewick::read_text_file(today_summary_path(home));
  if (!text) return std::nullopt;
  // With exceptions turned off, malformed text gives a discarded value, which the object check
  // below turns into no summary.
  const Json j = Json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  // The types are checked first because `get` throws on a value that is not a number.
  const auto num = [&](const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_number();
  };
  if (!num("tokens") || !num("cost") || !num("at") || !num("dayEnd")) return std::nullopt;
  TodaySummary s;
  s.day = j.value("day", "");
  s.timezone = j.value("timezone", "");
  // A negative or fractional count is taken as 0 and not converted.
  s.tokens = j["tokens"].is_number_unsigned() ? j["tokens"].get<std::uint64_t>() : 0;
  s.cost = j["cost"].get<double>();
  s.at_ms = j["at"].get<std::int64_t>();
  s.day_end_ms = j["dayEnd"].get<std::int64_t>();
  return s;
}

// Each limit sits where rounding would reach 1000 of the smaller unit: 999,949 gives "999.9K",
// while 999,950 moves on to "1.00M" and never prints "1000.0K". Likewise 999,994,999 gives
// "999.99M" and 999,995,000 gives "1.00B".
std::string short_count(std::uint64_t n) {
  const double v = static_cast<double>(n);
  if (n < 1000) return std::to_string(n);
  if (n < 999'950) return one_place(v / 1e3) + "K";
  if (n < 999'995'000) return two_places(v / 1e6) + "M";
  return two_places(v / 1e9) + "B";
}

std::string status_line(const std::optional<TodaySummary>& today, const std::string& model,
                        const std::optional<ClaudeWindows>& windows, std::int64_t now_ms) {
  std::string line;
  auto part = [&](const std::string& p) {
    if (!line.empty()) line += " · ";
    line += p;
  };
  // From the very millisecond the day ends, the stored figures are withheld, so yesterday's total
  // is not shown as today's.
  if (today && now_ms < today->day_end_ms)
    part(short_count(today->tokens) + " tokens today, $" + two_places(today->cost));
  else part("today: not counted yet");
  if (!model.empty()) part(model);
  if (windows) {
    const std::pair<const char*, const ClaudeWindow*> shown[] = {{"5h", &windows->five_hour},
                                                                 {"week", &windows->seven_day}};
    // A window with no known reset time is shown for as long as it is present; one with a reset
    // time disappears at that moment, since its percentage belongs to the period that ended.
    for (const auto& [name, w] : shown)
      if (w->present && !(w->has_resets && now_ms >= w->resets_ms))
        part(std::string(name) + " " + whole_percent(w->used_percent));
  }
  return line;
}

}  // namespace varnel
