#pragma once

#include <gio/gio.h>

#include <string>

namespace brindlewick {

// Asks the desktop's notification service (org.freedesktop.Notifications on
// the session bus) to show a notification from the app. Asynchronous: with
// no service running, the notice waits (a few at most) for one to start; a
// service's refusal is final. `connection` none takes the session bus.
void show_notification(const std::string& summary, const std::string& body,
                       GDBusConnection* connection = nullptr);

}  // namespace brindlewick
