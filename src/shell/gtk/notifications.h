#pragma once

#include <gio/gio.h>

#include <string>

namespace brindlewick {

// Asks the desktop's notification service (org.freedesktop.Notifications on
// the session bus) to show a notification from the app. Asynchronous: a
// missing service or a refusal is dropped, as a notice no one can show.
// `connection` none takes the session bus.
void show_notification(const std::string& summary, const std::string& body,
                       GDBusConnection* connection = nullptr);

}  // namespace brindlewick
