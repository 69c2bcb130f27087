#include "sync/usage_limit.h"

#include <chrono>
#include <cstdio>

namespace brindlewick {
namespace {

struct LimitTexts {
  std::string_view hours_5;
  std::string_view week;
  std::string_view minutes;  // after the number
  std::string_view resets;   // between the use and the reset time
  std::string_view weekdays[7];  // Sunday first
  bool native_digits;            // times in Arabic-Indic digits, as the page writes them
};

const LimitTexts& limit_texts(std::string_view locale) {
  static const LimitTexts kEnglish{
      "5 h", "week", "min", ", resets ", {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"}, false};
  static const LimitTexts kArabic{
      "5 ساعات",
      "أسبوع",
      "دقيقة",
      "، يتجدد ",
      {"الأحد", "الاثنين", "الثلاثاء", "الأربعاء", "الخميس", "الجمعة", "السبت"},
      true};
  return locale == "ar" ? kArabic : kEnglish;
}

bool digits_at(std::string_view text, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

int number_at(std::string_view text, std::size_t from, std::size_t count) {
  int n = 0;
  for (std::size_t i = from; i < from + count; ++i) n = n * 10 + (text[i] - '0');
  return n;
}

struct WallTime {
  std::chrono::year_month_day date;
  std::string_view day;   // "YYYY-MM-DD"
  std::string_view time;  // "HH:MM"
};

// "YYYY-MM-DDTHH:MM", or none when it is anything else.
std::optional<WallTime> parse_wall_time(std::string_view text) {
  if (text.size() != 16 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      !digits_at(text, 0, 4) || !digits_at(text, 5, 2) || !digits_at(text, 8, 2) ||
      !digits_at(text, 11, 2) || !digits_at(text, 14, 2)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{
      std::chrono::year(number_at(text, 0, 4)),
      std::chrono::month(static_cast<unsigned>(number_at(text, 5, 2))),
      std::chrono::day(static_cast<unsigned>(number_at(text, 8, 2)))};
  if (!date.ok() || number_at(text, 11, 2) > 23 || number_at(text, 14, 2) > 59) return std::nullopt;
  return WallTime{date, text.substr(0, 10), text.substr(11)};
}

std::string arabic_indic(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      out += "\xd9";
      out += static_cast<char>(0xa0 + (c - '0'));
    } else {
      out += c;
    }
  }
  return out;
}

std::string window_name(std::string_view kind, const LimitTexts& texts) {
  if (kind == "5h") return std::string(texts.hours_5);
  if (kind == "week") return std::string(texts.week);
  if (kind.size() > 1 && kind.back() == 'm' && digits_at(kind, 0, kind.size() - 1)) {
    return std::string(kind.substr(0, kind.size() - 1)) + " " + std::string(texts.minutes);
  }
  return std::string(kind);
}

}  // namespace

std::vector<LimitWindow> running_windows(const Json& stats) {
  std::vector<LimitWindow> out;
  if (!stats.is_object()) return out;
  const auto limits = stats.find("limits");
  if (limits == stats.end() || !limits->is_object()) return out;

  std::optional<std::string> today;
  const auto days = stats.find("days");
  if (days != stats.end() && days->is_array() && !days->empty() && days->back().is_object()) {
    const auto day = days->back().find("day");
    if (day != days->back().end() && day->is_string()) today = day->get<std::string>();
  }

  struct Source {
    const char* member;
    const char* assistant;
  };
  for (const Source source : {Source{"claudeWindows", "Claude Code"}, Source{"codex", "Codex"}}) {
    const auto windows = limits->find(source.member);
    if (windows == limits->end() || !windows->is_array()) continue;
    for (const Json& window : *windows) {
      if (!window.is_object()) continue;
      const auto passed = window.find("passed");
      if (passed != window.end() && passed->is_boolean() && passed->get<bool>()) continue;
      const auto used = window.find("usedPercent");
      const auto kind = window.find("kind");
      if (used == window.end() || !used->is_number() || kind == window.end() ||
          !kind->is_string()) {
        continue;
      }
      LimitWindow entry{UsageLimit{kind->get<std::string>(), used->get<double>(), std::nullopt,
                                   today, source.assistant},
                        std::nullopt};
      const auto resets = window.find("resetsLocal");
      if (resets != window.end() && resets->is_string())
        entry.limit.resets_local = resets->get<std::string>();
      const auto resets_at = window.find("resetsAt");
      if (resets_at != window.end() && resets_at->is_number_integer())
        entry.resets_at = resets_at->get<std::int64_t>();
      out.push_back(std::move(entry));
    }
  }
  return out;
}

std::optional<UsageLimit> most_used_limit(const Json& stats) {
  std::optional<UsageLimit> most;
  for (auto& window : running_windows(stats)) {
    if (!most || window.limit.used_percent > most->used_percent) most = std::move(window.limit);
  }
  return most;
}

std::string describe_limit(const UsageLimit& limit, std::string_view locale) {
  const LimitTexts& texts = limit_texts(locale);
  // Half to even, as the title's figures.
  char percent[64];
  std::snprintf(percent, sizeof percent, "%.0f", limit.used_percent);
  std::string text = limit.assistant + " " + window_name(limit.kind, texts) + ": " + percent + " %";
  const auto resets = limit.resets_local ? parse_wall_time(*limit.resets_local) : std::nullopt;
  if (!resets) return text;
  std::string when(resets->time);
  if (texts.native_digits) when = arabic_indic(when);
  if (resets->day != limit.today) {
    const std::chrono::weekday weekday{std::chrono::sys_days(resets->date)};
    when = std::string(texts.weekdays[weekday.c_encoding()]) + " " + when;
  }
  return text + std::string(texts.resets) + when;
}

}  // namespace brindlewick
