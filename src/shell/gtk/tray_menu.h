#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string_view>

#include "shell/gtk/placement.h"

namespace brindlewick {

// The icon's own menu (Open, Sync now, Quit) in the page's language. Both
// kinds of icon open it; it keeps where it was asked for, which is where
// "Open" places the panel. Main thread only.
class TrayMenu {
 public:
  struct Actions {
    std::function<void(const IconRect&)> open;
    std::function<void()> sync_now;
    std::function<void()> quit;
  };

  explicit TrayMenu(Actions actions);
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  void set_locale(std::string_view locale);

  // Under the pointer, for the press that asked for it on `rect`.
  void popup(GdkEvent* trigger, const IconRect& rect);

  // At the point a host's ContextMenu gives.
  void popup_at(const IconRect& where);

 private:
  Actions actions_;
  GtkWidget* menu_ = nullptr;
  GtkWidget* open_item_ = nullptr;
  GtkWidget* sync_item_ = nullptr;
  GtkWidget* quit_item_ = nullptr;
  IconRect rect_{};  // where the menu was asked for
};

}  // namespace brindlewick
