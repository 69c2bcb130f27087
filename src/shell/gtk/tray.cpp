#include "shell/gtk/tray.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "shell/gtk/pointer.h"
#include "sync/usage_limit.h"

namespace brindlewick {
namespace {

constexpr const char* kProductName = "Brindlewick";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr int kCallTimeoutMs = 5000;
constexpr int kUsualSlot = 22;  // the XEmbed icon's image until the tray says its size
// Registration retries: soon at first (the watcher is usually a moment from
// serving), then backing off to a slow, cheap pace.
constexpr guint kFirstRetryMs = 200;
constexpr guint kLastRetryMs = 15000;

// No Menu property: hosts send Activate for a left click and ContextMenu for
// a right one, which the app answers with a menu of its own. XAyatanaLabel is
// the text that some hosts show beside the icon.
constexpr const char* kItemXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
    <signal name="XAyatanaNewLabel">
      <arg name="label" type="s"/>
      <arg name="guide" type="s"/>
    </signal>
  </interface>
</node>)XML";

Result<TrayPixmap> decode_png(std::span<const unsigned char> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* error = nullptr;
  if (loader == nullptr || !gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) ||
      !gdk_pixbuf_loader_close(loader, &error)) {
    std::string why = error ? error->message : "no PNG loader";
    if (error) g_error_free(error);
    if (loader) g_object_unref(loader);
    return fail("cannot decode the tray icon: " + why);
  }
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
  GdkPixbuf* pixbuf = decoded ? gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0) : nullptr;
  g_object_unref(loader);
  if (pixbuf == nullptr) return fail("cannot decode the tray icon: no image");

  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  if (width != height) {
    g_object_unref(pixbuf);
    return fail("the tray icon is not square: " + std::to_string(width) + " x " +
                std::to_string(height));
  }
  TrayPixmap image;
  image.size = width;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  image.rgba.reserve(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    image.rgba.insert(image.rgba.end(), row, row + width * 4);
  }
  g_object_unref(pixbuf);
  return image;
}

GdkPixbuf* to_pixbuf(const TrayPixmap& image) {
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.size,
                                                image.size, image.size * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// GtkStatusIcon shows, and so docks, a new icon in constructed(), before the
// properties given to g_object_new are set: a tray would be offered a window
// that is gone a moment later. tint2, offered one, errs on the next one too
// and can drop it, the one the user would click. This one starts hidden.
struct HiddenStatusIcon {
  GtkStatusIcon parent;
};
struct HiddenStatusIconClass {
  GtkStatusIconClass parent_class;
};
G_DEFINE_TYPE(HiddenStatusIcon, hidden_status_icon, GTK_TYPE_STATUS_ICON)
void hidden_status_icon_class_init(HiddenStatusIconClass*) {}
void hidden_status_icon_init(HiddenStatusIcon* icon) {
  gtk_status_icon_set_visible(GTK_STATUS_ICON(icon), FALSE);
}
#pragma GCC diagnostic pop

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

class GtkTray final : public Tray {
 public:
  GtkTray(std::vector<TrayPixmap> pixmaps, Actions actions)
      : pixmaps_(std::move(pixmaps)), actions_(std::move(actions)) {
    for (const auto& pixmap : pixmaps_) argb_.push_back(to_argb32_network_order(pixmap.rgba));
  }

  void start() {
    create_menu();
    start_status_notifier_item();
  }

  void set_locale(std::string_view locale) override {
    if (locale == locale_) return;
    locale_ = locale;
    update_menu_texts();
    set_title(label_);  // the tooltip is in the same language
  }

  void set_limit(const std::optional<UsageLimit>& limit) override {
    const std::string before = tooltip().description;
    limit_ = limit;
    // A refresh that finds the same limit again changes nothing hosts show.
    if (tooltip().description == before) return;
    update_status_icon_text();
    if (connection_ == nullptr || registration_ == 0) return;
    g_dbus_connection_emit_signal(connection_, nullptr, kItemPath, kItemInterface, "NewToolTip",
                                  nullptr, nullptr);
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "ToolTip", tooltip_variant());
    g_dbus_connection_emit_signal(
        connection_, nullptr, kItemPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
        g_variant_new("(sa{sv}as)", kItemInterface, &changed, nullptr), nullptr);
  }

  void set_title(const std::optional<std::string>& title) override {
    label_ = title.value_or("");
    update_status_icon_text();
    if (connection_ == nullptr || registration_ == 0) return;
    const auto emit = [this](const char* name, GVariant* args) {
      g_dbus_connection_emit_signal(connection_, nullptr, kItemPath, kItemInterface, name, args,
                                    nullptr);
    };
    emit("NewTitle", nullptr);
    emit("NewToolTip", nullptr);
    emit("XAyatanaNewLabel", g_variant_new("(ss)", label_.c_str(), ""));
    // Hosts that follow the standard properties interface instead.
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "Title", title_variant());
    g_variant_builder_add(&changed, "{sv}", "ToolTip", tooltip_variant());
    g_variant_builder_add(&changed, "{sv}", "XAyatanaLabel", g_variant_new_string(label_.c_str()));
    g_dbus_connection_emit_signal(
        connection_, nullptr, kItemPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
        g_variant_new("(sa{sv}as)", kItemInterface, &changed, nullptr), nullptr);
  }

 private:
  // ---- XEmbed icon, shown while no watcher holds the item ----

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // Named while hidden: naming a shown icon re-creates its window.
  void create_status_icon() {
    status_icon_ = GTK_STATUS_ICON(g_object_new(hidden_status_icon_get_type(), nullptr));
    gtk_status_icon_set_name(status_icon_, "brindlewick");
    gtk_status_icon_set_title(status_icon_, kProductName);
    GdkPixbuf* pixbuf = to_pixbuf(pixmaps_[pixmap_for_slot(pixmaps_, kUsualSlot)]);
    gtk_status_icon_set_from_pixbuf(status_icon_, pixbuf);
    g_object_unref(pixbuf);
    update_status_icon_text();
    g_signal_connect(status_icon_, "size-changed", G_CALLBACK(on_status_icon_size), this);
    g_signal_connect(status_icon_, "button-press-event", G_CALLBACK(on_status_icon_button), this);
    g_signal_connect(status_icon_, "button-release-event", G_CALLBACK(on_status_icon_button), this);
  }

  // Made when first needed, so that a session with a watcher never offers
  // an XEmbed tray a window at all.
  void show_status_icon(bool visible) {
    if (status_icon_ == nullptr && visible) create_status_icon();
    if (status_icon_) gtk_status_icon_set_visible(status_icon_, visible);
  }

  void update_status_icon_text() {
    if (status_icon_ == nullptr) return;
    gtk_status_icon_set_tooltip_text(status_icon_, tooltip_text(tooltip()).c_str());
  }

  // GTK would scale one image to the tray's slot, and blur it.
  static gboolean on_status_icon_size(GtkStatusIcon* icon, gint size, gpointer data) {
    const auto& pixmaps = static_cast<GtkTray*>(data)->pixmaps_;
    GdkPixbuf* pixbuf = to_pixbuf(pixmaps[pixmap_for_slot(pixmaps, size)]);
    gtk_status_icon_set_from_pixbuf(icon, pixbuf);
    g_object_unref(pixbuf);
    return TRUE;
  }

  static gboolean on_status_icon_button(GtkStatusIcon* icon, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    // The extra press events of a double or triple click change nothing.
    if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return TRUE;
    GdkRectangle area{};
    IconRect rect{event->x_root, event->y_root, 0, 0};
    if (gtk_status_icon_get_geometry(icon, nullptr, &area, nullptr)) {
      rect = IconRect{static_cast<double>(area.x), static_cast<double>(area.y),
                      static_cast<double>(area.width), static_cast<double>(area.height)};
    }
    if (event->type == GDK_BUTTON_RELEASE && event->button == GDK_BUTTON_PRIMARY) {
      self->actions_.click(rect);
    } else if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_SECONDARY) {
      self->menu_rect_ = rect;
      self->popup_menu(reinterpret_cast<GdkEvent*>(event));
    }
    return TRUE;
  }
#pragma GCC diagnostic pop

  // ---- the menu: Open, Sync now, Quit ----

  void create_menu() {
    menu_ = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
    const auto add = [this](void (*on_activate)(GtkMenuItem*, gpointer)) {
      GtkWidget* item = gtk_menu_item_new_with_label("");
      g_signal_connect(item, "activate", G_CALLBACK(on_activate), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
      gtk_widget_show(item);
      return item;
    };
    open_item_ = add([](GtkMenuItem*, gpointer data) {
      auto* self = static_cast<GtkTray*>(data);
      self->actions_.open(self->menu_rect_);
    });
    sync_item_ =
        add([](GtkMenuItem*, gpointer data) { static_cast<GtkTray*>(data)->actions_.sync_now(); });
    GtkWidget* separator = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), separator);
    gtk_widget_show(separator);
    quit_item_ =
        add([](GtkMenuItem*, gpointer data) { static_cast<GtkTray*>(data)->actions_.quit(); });
    // A name, so that the menu's window can be told from other popups.
    gtk_window_set_title(GTK_WINDOW(gtk_widget_get_toplevel(menu_)), "Brindlewick menu");
    update_menu_texts();
  }

  void update_menu_texts() {
    const TrayTexts& texts = tray_texts(locale_);
    const GtkTextDirection direction = texts.right_to_left ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR;
    gtk_widget_set_direction(menu_, direction);
    const std::pair<GtkWidget*, std::string_view> items[] = {
        {open_item_, texts.open}, {sync_item_, texts.sync_now}, {quit_item_, texts.quit}};
    for (const auto& [item, text] : items) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(item), std::string(text).c_str());
      gtk_widget_set_direction(item, direction);
      gtk_widget_set_direction(gtk_bin_get_child(GTK_BIN(item)), direction);
    }
  }

  void popup_menu(GdkEvent* trigger) { gtk_menu_popup_at_pointer(GTK_MENU(menu_), trigger); }

  // A host's ContextMenu comes with no input event, yet the menu's grab
  // wants one: a press of the right button where the host says the pointer is.
  void popup_menu_at(const IconRect& where) {
    GdkWindow* root = gdk_get_default_root_window();
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    event->button.window = GDK_WINDOW(g_object_ref(root));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = event->button.x_root = where.x;
    event->button.y = event->button.y_root = where.y;
    event->button.button = GDK_BUTTON_SECONDARY;
    gdk_event_set_device(
        event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    // At the point the host gives, not wherever the pointer has moved since.
    const GdkRectangle point{static_cast<int>(where.x), static_cast<int>(where.y), 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(menu_), root, &point, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, event);
    gdk_event_free(event);
  }

  // ---- StatusNotifierItem ----

  void start_status_notifier_item() {
    GError* error = nullptr;
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (connection_ == nullptr) {  // no session bus: the XEmbed icon is all there is
      g_clear_error(&error);
      show_status_icon(true);
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    static const GDBusInterfaceVTable vtable{on_method_call, on_get_property, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection_, kItemPath, node->interfaces[0],
                                                      &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (registration_ == 0) {
      g_clear_error(&error);
      show_status_icon(true);
      return;
    }
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    g_bus_own_name_on_connection(connection_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                 on_name_acquired, on_name_lost, this, nullptr);
  }

  static void on_name_acquired(GDBusConnection* connection, const char*, gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    if (self->watch_ != 0) return;
    // Hosts registering (or leaving) tell through the watcher; matched by
    // the watcher's well-known name, so a restarted watcher is heard too.
    g_dbus_connection_signal_subscribe(connection, kWatcherName, kWatcherName, nullptr,
                                       kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                       on_watcher_signal, self, nullptr);
    // Fires at once with the watcher's current state, then on every change.
    self->watch_ =
        g_bus_watch_name_on_connection(connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       on_watcher_appeared, on_watcher_vanished, self, nullptr);
  }

  static void on_name_lost(GDBusConnection*, const char*, gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    if (self->watch_ == 0) self->show_status_icon(true);  // never got the name
  }

  static void on_watcher_appeared(GDBusConnection*, const char*, const char* owner, gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    self->watcher_owner_ = owner;
    self->retry_delay_ms_ = kFirstRetryMs;
    self->register_item();
  }

  static void on_watcher_vanished(GDBusConnection*, const char*, gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    self->watcher_owner_.clear();
    self->forget_calls();
    self->show_status_icon(true);
  }

  static void on_watcher_signal(GDBusConnection*, const char*, const char*, const char*,
                                const char* signal, GVariant*, gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    if (self->watcher_owner_.empty()) return;
    if (g_strcmp0(signal, "StatusNotifierHostRegistered") == 0) {
      // A registration under way ends by looking for a host anyway; asking
      // before it is answered would find the item missing and register it
      // twice, and some hosts then show two icons.
      if (self->registering_) return;
      self->retry_delay_ms_ = kFirstRetryMs;
      if (self->retry_source_ != 0) {
        self->register_item();
      } else {
        self->check_registration();
      }
    } else if (g_strcmp0(signal, "StatusNotifierHostUnregistered") == 0) {
      self->check_for_host();
    }
  }

  // Replies and retries of an earlier watcher (or an earlier attempt) are
  // dropped: each call carries the generation it was made in.
  struct Call {
    GtkTray* tray;
    unsigned generation;
  };

  // Handed to GLib with the call; its callback takes it back into a unique_ptr.
  gpointer pending_call() { return std::make_unique<Call>(Call{this, generation_}).release(); }

  void forget_calls() {
    ++generation_;
    registering_ = false;
    if (retry_source_ != 0) g_source_remove(retry_source_);
    retry_source_ = 0;
  }

  void register_item() {
    forget_calls();
    registering_ = true;
    g_dbus_connection_call(connection_, watcher_owner_.c_str(), kWatcherPath, kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, on_registered,
                           pending_call());
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Call> call(static_cast<Call*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) g_variant_unref(reply);
    g_clear_error(&error);
    GtkTray* self = call->tray;
    if (call->generation != self->generation_) return;
    self->registering_ = false;
    if (reply == nullptr) {
      // Some watchers take their name before they serve their object, and
      // answer an early call with UnknownObject: the icon must not stay
      // unregistered for the whole session because of that.
      self->show_status_icon(true);
      self->retry_source_ = g_timeout_add(self->retry_delay_ms_, on_retry, self);
      self->retry_delay_ms_ = std::min(self->retry_delay_ms_ * 2, kLastRetryMs);
      return;
    }
    self->retry_delay_ms_ = kFirstRetryMs;
    self->check_for_host();
  }

  static gboolean on_retry(gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    self->retry_source_ = 0;
    if (!self->watcher_owner_.empty()) self->register_item();
    return G_SOURCE_REMOVE;
  }

  // A new host learns the items from the watcher, so the item must be on
  // its list; registering once more is left to when it is not, since some
  // hosts show a second icon for a second registration.
  void check_registration() {
    g_dbus_connection_call(
        connection_, watcher_owner_.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "RegisteredStatusNotifierItems"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, on_registration_checked, pending_call());
  }

  static void on_registration_checked(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Call> call(static_cast<Call*>(data));
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    GtkTray* self = call->tray;
    bool listed = false;
    if (reply) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
        const char* const unique = g_dbus_connection_get_unique_name(self->connection_);
        GVariantIter iter;
        g_variant_iter_init(&iter, value);
        const char* entry = nullptr;
        while (!listed && g_variant_iter_next(&iter, "&s", &entry)) {
          listed = names_item(entry, self->bus_name_) || (unique && names_item(entry, unique));
        }
      }
      g_variant_unref(value);
      g_variant_unref(reply);
    }
    if (call->generation != self->generation_) return;
    if (listed) {
      self->check_for_host();
    } else {
      self->retry_delay_ms_ = kFirstRetryMs;
      self->register_item();
    }
  }

  // Watchers list an item by its bus name, alone or followed by its path.
  static bool names_item(std::string_view entry, std::string_view name) {
    return entry.starts_with(name) && (entry.size() == name.size() || entry[name.size()] == '/');
  }

  // A watcher without a host shows nothing (a stray watcher beside an
  // XEmbed-only panel): the XEmbed icon stays until a host is there.
  void check_for_host() {
    g_dbus_connection_call(connection_, watcher_owner_.c_str(), kWatcherPath,
                           "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                           on_host_checked, pending_call());
  }

  static void on_host_checked(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Call> call(static_cast<Call*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    g_clear_error(&error);
    GtkTray* self = call->tray;
    if (call->generation != self->generation_) {
      if (reply) g_variant_unref(reply);
      return;
    }
    // A watcher that cannot tell is taken to have a host, so that a panel
    // showing both kinds of icon does not show two.
    bool host = true;
    if (reply) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) host = g_variant_get_boolean(value);
      g_variant_unref(value);
      g_variant_unref(reply);
    }
    self->show_status_icon(!host);
  }

  static void on_method_call(GDBusConnection*, const char*, const char*, const char*,
                             const char* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    if (g_strcmp0(method, "Activate") == 0) {
      gint32 x = 0;
      gint32 y = 0;
      g_variant_get(parameters, "(ii)", &x, &y);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      self->actions_.click(self->pointer_rect(x, y));
      return;
    }
    if (g_strcmp0(method, "ContextMenu") == 0) {
      gint32 x = 0;
      gint32 y = 0;
      g_variant_get(parameters, "(ii)", &x, &y);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      self->menu_rect_ = self->pointer_rect(x, y);
      self->popup_menu_at(self->menu_rect_);
      return;
    }
    // SecondaryActivate and Scroll: nothing to do.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Hosts send the pointer in device pixels or, when they run scaled
  // themselves, in scaled ones; GDK's own reading of it is right either way.
  // Where GDK cannot see it, the host's numbers are taken as device pixels.
  IconRect pointer_rect(gint32 x, gint32 y) const {
    if (const auto at = pointer_position()) {
      return IconRect{static_cast<double>(at->x), static_cast<double>(at->y), 0, 0};
    }
    GdkWindow* root = gdk_get_default_root_window();
    const int scale = root ? std::max(1, gdk_window_get_scale_factor(root)) : 1;
    return IconRect{static_cast<double>(x) / scale, static_cast<double>(y) / scale, 0, 0};
  }

  GVariant* title_variant() const {
    return g_variant_new_string(label_.empty() ? kProductName : label_.c_str());
  }

  TrayTooltip tooltip() const { return tray_tooltip(label_, limit_, locale_); }

  GVariant* tooltip_variant() const {
    const TrayTooltip shown = tooltip();
    return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), shown.title.c_str(),
                         shown.description.c_str());
  }

  GVariant* pixmap_variant() const {
    GVariantBuilder pixmaps;
    g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
    // Every size: hosts pick the one that fits their slot.
    for (std::size_t i = 0; i < pixmaps_.size(); ++i) {
      GVariant* bytes =
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb_[i].data(), argb_[i].size(), 1);
      g_variant_builder_add(&pixmaps, "(ii@ay)", pixmaps_[i].size, pixmaps_[i].size, bytes);
    }
    return g_variant_builder_end(&pixmaps);
  }

  static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                   const char* name, GError** error, gpointer data) {
    const auto* self = static_cast<const GtkTray*>(data);
    const std::string_view property(name);
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string("brindlewick");
    if (property == "Title") return self->title_variant();
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "WindowId") return g_variant_new_int32(0);
    if (property == "IconPixmap") return self->pixmap_variant();
    if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") return no_pixmaps();
    if (property == "IconName" || property == "OverlayIconName" ||
        property == "AttentionIconName" || property == "AttentionMovieName" ||
        property == "XAyatanaLabelGuide") {
      return g_variant_new_string("");
    }
    if (property == "ToolTip") return self->tooltip_variant();
    if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (property == "XAyatanaLabel") return g_variant_new_string(self->label_.c_str());
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    return nullptr;
  }

  std::vector<TrayPixmap> pixmaps_;
  std::vector<std::vector<unsigned char>> argb_;  // pixmaps_ as hosts want them
  Actions actions_;
  std::string locale_ = "en";
  GtkWidget* menu_ = nullptr;
  GtkWidget* open_item_ = nullptr;
  GtkWidget* sync_item_ = nullptr;
  GtkWidget* quit_item_ = nullptr;
  IconRect menu_rect_{};  // where the menu was asked for
  std::string label_;
  std::optional<UsageLimit> limit_;
  GtkStatusIcon* status_icon_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
  guint watch_ = 0;
  std::string bus_name_;
  std::string watcher_owner_;  // empty while no watcher runs
  unsigned generation_ = 0;
  bool registering_ = false;  // a RegisterStatusNotifierItem call awaits its answer
  guint retry_source_ = 0;
  guint retry_delay_ms_ = kFirstRetryMs;
};

}  // namespace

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

Result<std::vector<TrayPixmap>> decode_tray_pixmaps(
    std::span<const std::span<const unsigned char>> pngs) {
  if (pngs.empty()) return fail("no tray icon");
  std::vector<TrayPixmap> pixmaps;
  for (const auto& png : pngs) {
    auto decoded = decode_png(png);
    if (!decoded) return fail(decoded.error());
    pixmaps.push_back(std::move(*decoded));
  }
  return pixmaps;
}

std::size_t pixmap_for_slot(std::span<const TrayPixmap> pixmaps, int slot) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < pixmaps.size(); ++i) {
    const int size = pixmaps[i].size;
    const int chosen = pixmaps[best].size;
    const bool fits = size <= slot;
    if (chosen > slot ? size < chosen : fits && size > chosen) best = i;
  }
  return best;
}

std::vector<unsigned char> to_argb32_network_order(std::span<const unsigned char> rgba) {
  std::vector<unsigned char> argb(rgba.size());
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    argb[i] = rgba[i + 3];
    argb[i + 1] = rgba[i];
    argb[i + 2] = rgba[i + 1];
    argb[i + 3] = rgba[i + 2];
  }
  return argb;
}

Result<std::unique_ptr<Tray>> Tray::create(std::span<const std::span<const unsigned char>> pngs,
                                           Actions actions) {
  auto pixmaps = decode_tray_pixmaps(pngs);
  if (!pixmaps) return fail(pixmaps.error());
  auto tray = std::make_unique<GtkTray>(std::move(*pixmaps), std::move(actions));
  tray->start();
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace brindlewick
