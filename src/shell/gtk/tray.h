#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "host/host.h"
#include "shell/gtk/placement.h"

namespace brindlewick {

// The tray icon: a StatusNotifierItem on the session bus, registered with the
// StatusNotifierWatcher (again after a refused call, a watcher restart or a
// new host), and an XEmbed icon for as long as no host shows the item.
// Main thread only.
class Tray {
 public:
  // What the icon does, called on the main thread. Rectangles are the icon's
  // (in GDK coordinates); trays that report only the pointer give it as a point.
  struct Actions {
    std::function<void(const IconRect&)> click;  // the release of a left click
    // The menu's entries (a right click, or a host's ContextMenu).
    std::function<void(const IconRect&)> open;
    std::function<void()> sync_now;
    std::function<void()> quit;
  };

  // pngs: the icon at each size hosts ask for. Fails as decode_tray_pixmaps does.
  static Result<std::unique_ptr<Tray>> create(std::span<const std::span<const unsigned char>> pngs,
                                              Actions actions);
  virtual ~Tray() = default;

  // The text beside the icon (label, title and tooltip); none shows the icon alone.
  virtual void set_title(const std::optional<std::string>& title) = 0;

  // The limit the tooltip describes under its title; none shows the title alone.
  virtual void set_limit(const std::optional<UsageLimit>& limit) = 0;

  // The language of the menu and the tooltip, as the page names it ("en",
  // "ar"); any other reads as English.
  virtual void set_locale(std::string_view locale) = 0;
};

// The tray's own words in one language.
struct TrayTexts {
  std::string_view open;
  std::string_view sync_now;
  std::string_view quit;
  std::string_view tokens_today;
  bool right_to_left;
};
const TrayTexts& tray_texts(std::string_view locale);

// The tooltip's title, the one text that most hosts show: the product and
// today's figure from the tray text the core gives ("7.66M", or "7.66M dev"
// under the dev profile), as "Brindlewick — 7.66M tokens today". Without a
// figure, the product alone.
std::string tooltip_title(std::string_view text, std::string_view locale = "en");

// The whole tooltip: the title as above, and the limit's description (empty
// without a limit).
struct TrayTooltip {
  std::string title;
  std::string description;

  bool operator==(const TrayTooltip&) const = default;
};
TrayTooltip tray_tooltip(std::string_view text, const std::optional<UsageLimit>& limit,
                         std::string_view locale);

// The XEmbed icon has one text: the description goes on a second line.
std::string tooltip_text(const TrayTooltip& tooltip);

// One size of the tray icon: square, RGBA rows without padding.
struct TrayPixmap {
  int size = 0;
  std::vector<unsigned char> rgba;
};

// Fails on none, and on an image that is no PNG or is not square.
Result<std::vector<TrayPixmap>> decode_tray_pixmaps(
    std::span<const std::span<const unsigned char>> pngs);

// The index of the size an XEmbed tray's slot of `slot` pixels shows: the
// largest that fits, shown as drawn; the smallest where none fits.
// pixmaps holds at least one.
std::size_t pixmap_for_slot(std::span<const TrayPixmap> pixmaps, int slot);

// RGBA rows to the StatusNotifierItem pixmap layout: ARGB32, network byte order.
std::vector<unsigned char> to_argb32_network_order(std::span<const unsigned char> rgba);

}  // namespace brindlewick
