#pragma once

#include <gio/gio.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "shell/gtk/placement.h"
#include "shell/gtk/tray.h"

namespace brindlewick {

// The icon as a StatusNotifierItem on the session bus, registered with the
// StatusNotifierWatcher again after a refused call, a watcher restart or a
// new host. Main thread only.
class StatusNotifierItem {
 public:
  struct Actions {
    std::function<void(const IconRect&)> activate;      // a host's left click
    std::function<void(const IconRect&)> context_menu;  // a host's right click
    // Whether the XEmbed icon has to stand in: no bus, no watcher or no host.
    std::function<void(bool)> stand_in;
  };

  StatusNotifierItem(std::span<const TrayPixmap> pixmaps, Actions actions);
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  void start();

  // The label beside the icon (none: the product's name for a title) with
  // the tooltip that goes with it.
  void set_label(std::string label, TrayTooltip tooltip);
  void set_tooltip(TrayTooltip tooltip);

 private:
  // Replies and retries of an earlier watcher (or an earlier attempt) are
  // dropped: each call carries the generation it was made in.
  struct Call {
    StatusNotifierItem* item;
    unsigned generation;
  };
  struct Pixmap {
    int size = 0;
    std::vector<unsigned char> argb;  // as hosts want it
  };

  bool registered() const { return connection_ != nullptr && registration_ != 0; }
  void emit_properties_changed(GVariantBuilder* changed);
  gpointer pending_call();
  void forget_calls();
  void register_item();
  void check_registration();
  void check_for_host();
  IconRect pointer_rect(gint32 x, gint32 y) const;
  GVariant* title_variant() const;
  GVariant* tooltip_variant() const;
  GVariant* pixmap_variant() const;

  static void on_name_acquired(GDBusConnection* connection, const char*, gpointer data);
  static void on_name_lost(GDBusConnection*, const char*, gpointer data);
  static void on_watcher_appeared(GDBusConnection*, const char*, const char* owner, gpointer data);
  static void on_watcher_vanished(GDBusConnection*, const char*, gpointer data);
  static void on_watcher_signal(GDBusConnection*, const char*, const char*, const char*,
                                const char* signal, GVariant*, gpointer data);
  static void on_registered(GObject* source, GAsyncResult* result, gpointer data);
  static gboolean on_retry(gpointer data);
  static void on_registration_checked(GObject* source, GAsyncResult* result, gpointer data);
  static void on_host_checked(GObject* source, GAsyncResult* result, gpointer data);
  static void on_method_call(GDBusConnection*, const char*, const char*, const char*,
                             const char* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer data);
  static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                   const char* name, GError** error, gpointer data);

  std::vector<Pixmap> pixmaps_;
  Actions actions_;
  std::string label_;
  TrayTooltip tooltip_;
  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
  guint watch_ = 0;
  std::string bus_name_;
  std::string watcher_owner_;  // empty while no watcher runs
  unsigned generation_ = 0;
  bool registering_ = false;  // a RegisterStatusNotifierItem call awaits its answer
  guint retry_source_ = 0;
  guint retry_delay_ms_;
};

}  // namespace brindlewick
