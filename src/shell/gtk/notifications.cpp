#include "shell/gtk/notifications.h"

#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/product.h"

namespace brindlewick {

void show_notification(const std::string& summary, const std::string& body,
                       GDBusConnection* connection) {
  GObjectPtr<GDBusConnection> session;
  if (connection == nullptr) {
    session.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!session) return;
    connection = session.get();
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("brindlewick"));
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints,
  // expire_timeout): -1 leaves the time shown to the service.
  g_dbus_connection_call(
      connection, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", kProductName, 0u, "brindlewick", summary.c_str(),
                    body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GErrorPtr error;
        GVariantPtr reply(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, out_arg(error)));
      },
      nullptr);
}

}  // namespace brindlewick
