// The panel's window: its fixed size and look, its place under the icon,
// and the rules that hide it again (a press elsewhere, Escape, the focus
// leaving). Apart from the page it holds, which web_view.cpp serves.
#include "shell/gtk/panel_window.h"

#include <charconv>
#include <cstring>
#include <numbers>
#include <utility>

#include "shell/gtk/assets.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/pointer.h"
#include "shell/gtk/product.h"
#include "shell/gtk/x11.h"

namespace brindlewick {
namespace {

constexpr int kPanelWidth = 360;
constexpr int kPanelHeight = 640;
constexpr guint kGrabRetryMs = 50;
constexpr unsigned kDefaultKeepSeconds = 600;
// A page that never tells it is painted (its process failing to start) still
// shows, late, rather than a click doing nothing.
constexpr guint kPaintWaitLimitMs = 3000;
// The page's card (panel/src/app.css: --card, and the .panel's radius).
constexpr double kCardRed = 0x0a / 255.0, kCardGreen = 0x0c / 255.0, kCardBlue = 0x0f / 255.0;
constexpr double kCardRadius = 14;

}  // namespace

unsigned panel_keep_seconds(const char* value) {
  if (value == nullptr || *value == '\0') return kDefaultKeepSeconds;
  const char* end = value + std::strlen(value);
  unsigned seconds = 0;
  const auto [stop, error] = std::from_chars(value, end, seconds);
  if (error != std::errc() || stop != end) return kDefaultKeepSeconds;
  return seconds;
}

PanelWindow::PanelWindow(Hooks hooks, unsigned keep_seconds)
    : hooks_(std::move(hooks)), keep_seconds_(keep_seconds) {}

void PanelWindow::create() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, kProductName);
  // Not resizable, yet fixed by size hints rather than gtk_window_set_resizable:
  // a non-resizable GTK window takes the webview's natural size, which
  // follows the page's content instead of staying 360 x 640.
  gtk_window_set_default_size(window, kPanelWidth, kPanelHeight);
  GdkGeometry fixed{};
  fixed.min_width = fixed.max_width = kPanelWidth;
  fixed.min_height = fixed.max_height = kPanelHeight;
  gtk_window_set_geometry_hints(window, nullptr, &fixed,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_keep_above(window, TRUE);
  // The tray app's form of having no Dock icon: never in a taskbar or pager.
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  mark_as_tray_popup(window);
  gtk_widget_set_app_paintable(window_, TRUE);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
    gtk_widget_set_visual(window_, rgba);
  }
  g_signal_connect(window_, "draw", G_CALLBACK(draw_card_behind_page), nullptr);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_mapped_on_screen), this);
  g_signal_connect(window_, "unmap-event", G_CALLBACK(on_unmapped_on_screen), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  close_on_press_elsewhere_or_escape();
  // Realized while hidden: showing it is only a map.
  gtk_widget_realize(window_);
}

bool PanelWindow::has_content() const {
  return window_ != nullptr && gtk_bin_get_child(GTK_BIN(window_)) != nullptr;
}

// A view in a hidden window draws nothing (WebKit holds a hidden page's
// frames): an offscreen window is shown, so the page lays out at the
// panel's size and paints before anything reaches the screen.
void PanelWindow::stage(GtkWidget* content) {
  if (staging_ == nullptr) {
    staging_ = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(staging_), kPanelWidth, kPanelHeight);
  }
  gtk_container_add(GTK_CONTAINER(staging_), content);
  gtk_widget_show(content);
  gtk_widget_show(staging_);
}

void PanelWindow::hold_staged() {
  if (staging_ != nullptr && window_ != nullptr) {
    if (GtkWidget* content = gtk_bin_get_child(GTK_BIN(staging_))) {
      g_object_ref(content);
      gtk_container_remove(GTK_CONTAINER(staging_), content);
      gtk_container_add(GTK_CONTAINER(window_), content);
      g_object_unref(content);
    }
    gtk_widget_destroy(staging_);
    staging_ = nullptr;
    if (!show_waiting_ && !gtk_widget_get_visible(window_)) start_keep_timer();
  }
  if (show_waiting_) {
    stop_waiting();
    show_now();
  }
}

// A panel of the tray, not a main window: window switchers and taskbars
// that go by the window's type rather than the skip hints leave it out.
// The icon names it wherever it still shows.
void PanelWindow::mark_as_tray_popup(GtkWindow* window) {
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
  GList* icons = nullptr;
  for (const auto png : window_icon_pngs()) {
    const auto loader = adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) continue;
    const bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr);
    // Always, even after a failure.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
    GdkPixbuf* icon = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (icon != nullptr) icons = g_list_append(icons, g_object_ref(icon));
  }
  gtk_window_set_icon_list(window, icons);
  // A GList, as GTK wants the icons, holding a reference on each.
  g_list_free_full(icons, g_object_unref);
}

void PanelWindow::toggle(const IconRect& rect) {
  icon_rect_ = rect;
  if (window_ == nullptr) return;
  // A second click before the page was painted: as if it had shown.
  if (show_waiting_) {
    stop_waiting();
    return;
  }
  if (gtk_widget_get_visible(window_)) {
    gtk_widget_hide(window_);
    return;
  }
  show_when_painted();
}

void PanelWindow::open(const IconRect& rect) {
  if (show_waiting_) return;
  if (window_ != nullptr && gtk_widget_get_visible(window_)) {
    present();
    return;
  }
  toggle(rect);
}

void PanelWindow::show_for_launch() {
  if (window_ == nullptr || show_waiting_) return;
  if (gtk_widget_get_visible(window_)) {
    present();
    return;
  }
  if (!icon_rect_) {
    if (const auto at = pointer_position()) {
      icon_rect_ = IconRect{static_cast<double>(at->x), static_cast<double>(at->y), 0, 0};
    }
  }
  show_when_painted();
}

void PanelWindow::show_when_painted() {
  stop_keep_timer();
  if (has_content()) {
    show_now();
    return;
  }
  show_waiting_ = true;
  wait_limit_ = g_timeout_add(
      kPaintWaitLimitMs,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<PanelWindow*>(data);
        self->wait_limit_ = 0;
        self->hold_staged();
        return G_SOURCE_REMOVE;
      },
      this);
  // A page released while staged leaves its offscreen window empty.
  if (staging_ == nullptr || gtk_bin_get_child(GTK_BIN(staging_)) == nullptr) {
    hooks_.want_content();
  }
}

void PanelWindow::show_now() {
  place_under_icon();
  gtk_widget_show(window_);
  present();
}

void PanelWindow::stop_waiting() {
  show_waiting_ = false;
  if (wait_limit_ != 0) g_source_remove(wait_limit_);
  wait_limit_ = 0;
}

void PanelWindow::start_keep_timer() {
  stop_keep_timer();
  if (!has_content() && staging_ == nullptr) return;
  keep_timer_ = g_timeout_add_seconds(
      keep_seconds_,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<PanelWindow*>(data);
        self->keep_timer_ = 0;
        if (!self->show_waiting_ && !gtk_widget_get_visible(self->window_)) {
          self->hooks_.hidden_for_keep_time();
        }
        return G_SOURCE_REMOVE;
      },
      this);
}

void PanelWindow::stop_keep_timer() {
  if (keep_timer_ != 0) g_source_remove(keep_timer_);
  keep_timer_ = 0;
}

void PanelWindow::present() {
  gtk_window_present_with_time(GTK_WINDOW(window_),
                               x11_server_time(gtk_widget_get_window(window_)));
}

void PanelWindow::place_under_icon() {
  if (!icon_rect_) return;
  int width = kPanelWidth;
  int height = kPanelHeight;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  std::optional<PixelRect> work_area;
  if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(
          gtk_widget_get_display(window_), to_pixel(icon_rect_->x), to_pixel(icon_rect_->y))) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    work_area = PixelRect{area.x, area.y, area.width, area.height};
  }
  const auto position = place_panel(*icon_rect_, width, height, work_area);
  gtk_window_move(GTK_WINDOW(window_), position.x, position.y);
}

// ---- window events ----

// App-paintable: GTK draws no background, so where the buffer it paints
// into still holds the last frame (GL-backed windows under a compositor),
// the page's transparent corners would blend over it. Cleared to
// transparent, then the card's shape in its colour, so that wherever the
// page has not drawn yet the panel is already the card, never white.
gboolean PanelWindow::draw_card_behind_page(GtkWidget* window, cairo_t* cr, gpointer) {
  const double width = gtk_widget_get_allocated_width(window);
  const double height = gtk_widget_get_allocated_height(window);
  const double r = kCardRadius;
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_new_sub_path(cr);
  cairo_arc(cr, width - r, r, r, -std::numbers::pi / 2, 0);
  cairo_arc(cr, width - r, height - r, r, 0, std::numbers::pi / 2);
  cairo_arc(cr, r, height - r, r, std::numbers::pi / 2, std::numbers::pi);
  cairo_arc(cr, r, r, r, std::numbers::pi, 3 * std::numbers::pi / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, kCardRed, kCardGreen, kCardBlue);
  cairo_fill(cr);
  cairo_restore(cr);
  return FALSE;
}

// A loss of focus hides the panel, judged by where the X server has the
// focus now: X reports passing changes as a window maps (the pointer's
// focus giving way to the real one, FocusIn right behind) and while a
// menu or the page's list holds the keyboard, none of which moves the
// focus away. Only a loss within one showing counts, told apart by the
// X events' own order: on a busy machine a hide's FocusOut (or a shown
// panel's late FocusIn) may be read after the click that shows the panel
// again, whose own focus the window manager may give much later.
gboolean PanelWindow::on_mapped_on_screen(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<PanelWindow*>(data)->on_screen_ = true;
  return FALSE;
}

gboolean PanelWindow::on_unmapped_on_screen(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<PanelWindow*>(data);
  self->on_screen_ = false;
  self->focused_on_screen_ = false;
  return FALSE;
}

gboolean PanelWindow::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* self = static_cast<PanelWindow*>(data);
  if (self->on_screen_) self->focused_on_screen_ = true;
  return FALSE;
}

gboolean PanelWindow::on_focus_out(GtkWidget* window, GdkEventFocus*, gpointer data) {
  const auto* self = static_cast<PanelWindow*>(data);
  if (!self->focused_on_screen_ || !gtk_widget_get_visible(window)) return FALSE;
  if (x11_focus_within(gtk_widget_get_window(window))) return FALSE;
  gtk_widget_hide(window);
  return FALSE;
}

// Closing the panel (Alt+F4) only hides it: the icon must still open it.
gboolean PanelWindow::on_delete(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_hide(window);
  return TRUE;
}

void PanelWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<PanelWindow*>(data);
  self->window_ = nullptr;
  self->hooks_.on_destroyed();
}

// ---- closing on a press elsewhere or on Escape ----

// A click on the bare desktop or on an empty bar moves no focus, so the
// focus-out rule alone misses it. While shown, the panel holds the pointer
// (events over this app's own windows still go to them, the page and the
// XEmbed icon included) and a press anywhere else hides it. A tray then
// sees only the release, which opens nothing: a click on the icon closes
// the panel without opening it again.
void PanelWindow::close_on_press_elsewhere_or_escape() {
  gtk_widget_add_events(window_,
                        GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_KEY_PRESS_MASK);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_panel_mapped), this);
  g_signal_connect(window_, "unmap", G_CALLBACK(on_panel_unmapped), this);
  g_signal_connect(window_, "grab-notify", G_CALLBACK(on_grab_notify), this);
  g_signal_connect(window_, "button-press-event", G_CALLBACK(on_panel_button), nullptr);
  g_signal_connect(window_, "button-release-event", G_CALLBACK(on_panel_button), nullptr);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_escape), nullptr);
}

void PanelWindow::grab_pointer() {
  if (window_ == nullptr || pointer_grabbed_ || !gtk_widget_get_mapped(window_)) return;
  // The page's open <select> list holds the pointer itself; grab-notify
  // tells when it closes.
  if (gtk_grab_get_current() != nullptr) return;
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = gdk_seat_get_pointer(seat);
  // Still held by the list as it closes: taken over now, the list's
  // letting go would end the panel's grab.
  const bool list_closing = pointer != nullptr && gdk_display_device_is_grabbed(display, pointer);
  if (!list_closing &&
      gdk_seat_grab(seat, gtk_widget_get_window(window_), GDK_SEAT_CAPABILITY_ALL_POINTING, TRUE,
                    nullptr, nullptr, nullptr, nullptr) == GDK_GRAB_SUCCESS) {
    pointer_grabbed_ = true;
    return;
  }
  // Otherwise the pointer is still held: by the closing list, or by another
  // program (a tray that opens the panel on the press, with the button
  // still down). Again shortly.
  if (grab_retry_ == 0) {
    grab_retry_ = g_timeout_add(
        kGrabRetryMs,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<PanelWindow*>(data);
          self->grab_retry_ = 0;
          self->grab_pointer();
          return G_SOURCE_REMOVE;
        },
        this);
  }
}

void PanelWindow::release_pointer() {
  if (grab_retry_ != 0) g_source_remove(grab_retry_);
  grab_retry_ = 0;
  if (!pointer_grabbed_) return;
  pointer_grabbed_ = false;
  gdk_seat_ungrab(gdk_display_get_default_seat(gtk_widget_get_display(window_)));
}

gboolean PanelWindow::on_panel_mapped(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<PanelWindow*>(data)->grab_pointer();
  return FALSE;
}

void PanelWindow::on_panel_unmapped(GtkWidget*, gpointer data) {
  auto* self = static_cast<PanelWindow*>(data);
  self->release_pointer();
  self->start_keep_timer();
}

// A GTK grab elsewhere in the app (the page's <select> list) starts by
// taking the pointer from the panel, and the panel takes it back once
// that grab ends.
void PanelWindow::on_grab_notify(GtkWidget*, gboolean no_longer_shadowed, gpointer data) {
  auto* self = static_cast<PanelWindow*>(data);
  if (no_longer_shadowed) {
    self->grab_pointer();
  } else {
    self->pointer_grabbed_ = false;
  }
}

// Button events on the panel's own window: over the page they arrive on
// the page's window instead. While the panel holds the pointer, GTK also
// hands it the events of this app's windows in other window groups (the
// XEmbed icon), which go on to their window. Anything else fell outside
// the app: a press there hides the panel.
gboolean PanelWindow::on_panel_button(GtkWidget* panel, GdkEventButton* event, gpointer) {
  if (event->window != gtk_widget_get_window(panel)) return FALSE;
  const int x = static_cast<int>(event->x_root);
  const int y = static_cast<int>(event->y_root);
  if (widget_contains(panel, x, y)) return FALSE;
  if (GtkWidget* other = other_app_window_at(panel, x, y)) {
    const GOwned<GdkEvent, gdk_event_free> copy(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
    GdkWindow* target = gtk_widget_get_window(other);
    g_set_object(&copy->button.window, target);  // the event holds a reference on its window
    int left = 0;
    int top = 0;
    gdk_window_get_origin(target, &left, &top);
    copy->button.x = event->x_root - left;
    copy->button.y = event->y_root - top;
    // Straight to the widget: gtk_main_do_event would hand it back here.
    gtk_widget_event(other, copy.get());
    return TRUE;
  }
  if (event->type == GDK_BUTTON_PRESS) gtk_widget_hide(panel);
  return TRUE;
}

bool PanelWindow::widget_contains(GtkWidget* widget, int x, int y) {
  GdkWindow* window = gtk_widget_get_window(widget);
  if (window == nullptr || !gtk_widget_get_mapped(widget)) return false;
  int left = 0;
  int top = 0;
  gdk_window_get_origin(window, &left, &top);
  return x >= left && y >= top && x < left + gdk_window_get_width(window) &&
         y < top + gdk_window_get_height(window);
}

GtkWidget* PanelWindow::other_app_window_at(GtkWidget* panel, int x, int y) {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* item = toplevels; item != nullptr && found == nullptr; item = item->next) {
    auto* widget = static_cast<GtkWidget*>(item->data);
    if (widget != panel && widget_contains(widget, x, y)) found = widget;
  }
  g_list_free(toplevels);
  return found;
}

// Ahead of the page, which has no use for Escape.
gboolean PanelWindow::on_escape(GtkWidget* window, GdkEventKey* event, gpointer) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  gtk_widget_hide(window);
  return TRUE;
}

}  // namespace brindlewick
