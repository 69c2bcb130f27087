#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <span>
#include <string>

#include "shell/gtk/placement.h"
#include "shell/gtk/tray.h"

namespace brindlewick {

// The XEmbed icon, for trays that host no StatusNotifierItem. GTK's only
// way to it is the deprecated GtkStatusIcon, kept to tray_xembed.cpp.
// Main thread only.
class XEmbedIcon {
 public:
  struct Actions {
    std::function<void(const IconRect&)> click;  // the release of a left click
    std::function<void(GdkEvent*, const IconRect&)> menu;  // a right press
  };

  // pixmaps outlive the icon.
  XEmbedIcon(std::span<const TrayPixmap> pixmaps, Actions actions);
  XEmbedIcon(const XEmbedIcon&) = delete;
  XEmbedIcon& operator=(const XEmbedIcon&) = delete;

  // Made when first shown, so that a session with a watcher never offers an
  // XEmbed tray a window at all.
  void show(bool visible);

  void set_tooltip(std::string text);

 private:
  void create();
  static gboolean on_size(GtkStatusIcon* icon, gint size, gpointer data);
  static gboolean on_button(GtkStatusIcon* icon, GdkEventButton* event, gpointer data);

  std::span<const TrayPixmap> pixmaps_;
  Actions actions_;
  std::string tooltip_;
  GtkStatusIcon* icon_ = nullptr;
};

}  // namespace brindlewick
