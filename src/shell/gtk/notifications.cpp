#include "shell/gtk/notifications.h"

#include <deque>
#include <memory>

#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/product.h"

namespace brindlewick {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";

struct Notice {
  std::string summary, body;
};

// Notices no service was there to take (none running yet, or it went away
// for a while), shown once one owns the name: an alert is sent once, so
// dropping it would lose it. The oldest give way past a few. Main thread only.
struct Held {
  static constexpr std::size_t kMax = 8;
  std::deque<Notice> notices;
  GObjectPtr<GDBusConnection> watched;
  guint watch = 0;
};

Held& held() {
  static Held h;
  return h;
}

void send(GDBusConnection* connection, Notice notice);

void hold(GDBusConnection* connection, Notice notice) {
  Held& h = held();
  if (h.notices.size() == Held::kMax) h.notices.pop_front();
  h.notices.push_back(std::move(notice));
  if (h.watch != 0) return;
  // Kept for the app's life: it also covers a service that comes and goes.
  h.watched = retain(connection);
  h.watch = g_bus_watch_name_on_connection(
      connection, kService, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection* c, const gchar*, const gchar*, gpointer) {
        std::deque<Notice> due;
        due.swap(held().notices);
        for (auto& n : due) send(c, std::move(n));
      },
      nullptr, nullptr, nullptr);
}

void send(GDBusConnection* connection, Notice notice) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("brindlewick"));
  GVariant* args = g_variant_new("(susssasa{sv}i)", kProductName, 0u, "brindlewick",
                                 notice.summary.c_str(), notice.body.c_str(), &actions, &hints, -1);
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints,
  // expire_timeout): -1 leaves the time shown to the service.
  g_dbus_connection_call(
      connection, kService, "/org/freedesktop/Notifications", kService, "Notify", args,
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Notice> n(static_cast<Notice*>(data));
        GErrorPtr error;
        GVariantPtr reply(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, out_arg(error)));
        // Only a missing service is waited for; one that refuses is not asked again.
        if (!reply && error &&
            (g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
             g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)))
          hold(G_DBUS_CONNECTION(source), std::move(*n));
      },
      new Notice(std::move(notice)));
}

}  // namespace

void show_notification(const std::string& summary, const std::string& body,
                       GDBusConnection* connection) {
  GObjectPtr<GDBusConnection> session;
  if (connection == nullptr) {
    session.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!session) return;
    connection = session.get();
  }
  send(connection, Notice{summary, body});
}

}  // namespace brindlewick
