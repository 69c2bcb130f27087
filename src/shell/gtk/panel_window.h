#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>

#include "shell/gtk/placement.h"

namespace brindlewick {

// The panel: an undecorated window under the tray icon that holds the page,
// shown and hidden as the icon is clicked, and hidden again on a press
// elsewhere, on Escape or when the focus leaves it. Main thread only.
class PanelWindow {
 public:
  // on_destroyed: the window, and what it held, is gone.
  explicit PanelWindow(std::function<void()> on_destroyed);
  PanelWindow(const PanelWindow&) = delete;
  PanelWindow& operator=(const PanelWindow&) = delete;

  // Holding `content`, realized but hidden.
  void create(GtkWidget* content);

  // A click on the icon at `rect`: shows the panel there, or hides it.
  void toggle(const IconRect& rect);

  // The menu's "Open": shows the panel, or brings it forward if it is up.
  void open(const IconRect& rect);

  // Where the icon was last clicked; before any click, where the pointer
  // is, which is where the launch was asked for. Shown already, it comes
  // to the front.
  void show_for_launch();

 private:
  void place_under_icon();
  void present();
  void close_on_press_elsewhere_or_escape();
  void grab_pointer();
  void release_pointer();

  static void mark_as_tray_popup(GtkWindow* window);
  static gboolean clear_before_children_draw(GtkWidget*, cairo_t* cr, gpointer);
  static gboolean on_mapped_on_screen(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_unmapped_on_screen(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data);
  static gboolean on_focus_out(GtkWidget* window, GdkEventFocus*, gpointer data);
  static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_panel_mapped(GtkWidget*, GdkEvent*, gpointer data);
  static void on_panel_unmapped(GtkWidget*, gpointer data);
  static void on_grab_notify(GtkWidget*, gboolean no_longer_shadowed, gpointer data);
  static gboolean on_panel_button(GtkWidget* panel, GdkEventButton* event, gpointer);
  static bool widget_contains(GtkWidget* widget, int x, int y);
  static GtkWidget* other_app_window_at(GtkWidget* panel, int x, int y);
  static gboolean on_escape(GtkWidget* window, GdkEventKey* event, gpointer);

  std::function<void()> on_destroyed_;
  GtkWidget* window_ = nullptr;
  std::optional<IconRect> icon_rect_;
  // By the X events' order (MapNotify, FocusIn, UnmapNotify).
  bool on_screen_ = false;
  bool focused_on_screen_ = false;
  bool pointer_grabbed_ = false;
  guint grab_retry_ = 0;
};

}  // namespace brindlewick
