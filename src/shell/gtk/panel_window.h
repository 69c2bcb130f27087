#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string_view>

#include "shell/gtk/placement.h"

namespace brindlewick {

// How long a hidden panel keeps its page: BRINDLEWICK_PANEL_KEEP_SECONDS,
// a whole number of seconds; 600 when unset or anything else.
unsigned panel_keep_seconds(const char* value);

// The panel: an undecorated window under the tray icon that holds the page,
// shown and hidden as the icon is clicked, and hidden again on a press
// elsewhere, on Escape or when the focus leaves it. Main thread only.
//
// Its content (the page) comes and goes: it is asked for when a show finds
// none, drawn off screen until it tells it is painted, and let go once the
// panel has been hidden for the keep time. The window is only ever mapped
// with painted content.
class PanelWindow {
 public:
  struct Hooks {
    // The window, and what it held, is gone.
    std::function<void()> on_destroyed;
    // A show finds no content, held or staged: make some and stage() it.
    std::function<void()> want_content;
    // Hidden with its content for the keep time: the content may go.
    std::function<void()> hidden_for_keep_time;
  };
  PanelWindow(Hooks hooks, unsigned keep_seconds);
  PanelWindow(const PanelWindow&) = delete;
  PanelWindow& operator=(const PanelWindow&) = delete;

  // Realized but hidden, without content.
  void create();

  // New content, drawn off screen at the panel's size until hold_staged().
  void stage(GtkWidget* content);
  // The staged content is painted: into the window, and a show that waits
  // for it happens now.
  void hold_staged();

  // A click on the icon at `rect`: shows the panel there, or hides it.
  void toggle(const IconRect& rect);

  // The menu's "Open": shows the panel, or brings it forward if it is up.
  void open(const IconRect& rect);

  // Where the icon was last clicked; before any click, where the pointer
  // is, which is where the launch was asked for. Shown already, it comes
  // to the front.
  void show_for_launch();

 private:
  bool has_content() const;
  void show_when_painted();
  void show_now();
  void stop_waiting();
  void start_keep_timer();
  void stop_keep_timer();
  void place_under_icon();
  void present();
  void close_on_press_elsewhere_or_escape();
  void grab_pointer();
  void release_pointer();

  static void mark_as_tray_popup(GtkWindow* window);
  static gboolean draw_card_behind_page(GtkWidget*, cairo_t* cr, gpointer);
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

  Hooks hooks_;
  const unsigned keep_seconds_;
  GtkWidget* window_ = nullptr;
  GtkWidget* staging_ = nullptr;  // an offscreen window while content is staged
  // A show waiting for the content to be painted, and its time limit.
  bool show_waiting_ = false;
  guint wait_limit_ = 0;
  guint keep_timer_ = 0;
  std::optional<IconRect> icon_rect_;
  // By the X events' order (MapNotify, FocusIn, UnmapNotify).
  bool on_screen_ = false;
  bool focused_on_screen_ = false;
  bool pointer_grabbed_ = false;
  guint grab_retry_ = 0;
};

}  // namespace brindlewick
