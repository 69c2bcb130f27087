#include <string>

#include "shell/gtk/product.h"
#include "shell/gtk/tray.h"
#include "sync/usage_limit.h"

namespace brindlewick {

const TrayTexts& tray_texts(std::string_view locale) {
  // The page's own words where it has them ("Sync now", "tokens", "today").
  static const TrayTexts kEnglish{"Open", "Sync now", "Quit", "tokens today", false};
  static const TrayTexts kArabic{"فتح", "مزامنة الآن", "إنهاء", "توكن اليوم", true};
  return locale == "ar" ? kArabic : kEnglish;
}

std::string tooltip_title(std::string_view text, std::string_view locale) {
  if (text.empty()) return kProductName;
  // The figure comes first; what follows it names the profile.
  const auto space = text.find(' ');
  std::string title = std::string(kProductName) + " — " + std::string(text.substr(0, space)) + " " +
                      std::string(tray_texts(locale).tokens_today);
  if (space != std::string_view::npos) title += " (" + std::string(text.substr(space + 1)) + ")";
  return title;
}

TrayTooltip tray_tooltip(std::string_view text, const std::optional<UsageLimit>& limit,
                         std::string_view locale) {
  return {tooltip_title(text, locale), limit ? describe_limit(*limit, locale) : std::string()};
}

std::string tooltip_text(const TrayTooltip& tooltip) {
  if (tooltip.description.empty()) return tooltip.title;
  return tooltip.title + "\n" + tooltip.description;
}

}  // namespace brindlewick
