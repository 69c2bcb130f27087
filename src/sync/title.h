#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/clock.h"
#include "host/host.h"
#include "sync/collector.h"

namespace brindlewick {

// Compact count for the tray: 1500 → "1.5K", 1234567 → "1.23M", 999999 →
// "1000K" (the unit is picked before rounding, never revised).
std::string format_title_count(double x);

// The zone name after "zoneinfo/" in the target of the /etc/localtime link.
std::optional<std::string> system_timezone(
    const std::filesystem::path& localtime = "/etc/localtime");

// The zone "Automatic" stands for, as the page, WebKit and varnel take it:
// TZ's zone name (a leading ':' and any path up to "zoneinfo/" dropped) when
// TZ is set and not empty, else the system's.
std::optional<std::string> automatic_timezone(
    const std::filesystem::path& localtime = "/etc/localtime");

// Sets the tray title to today's total: the account's figure while signed in
// (refreshing an access token that is within 60 s of expiry, kept in memory
// only), else, or on any failure there, this machine's figure from the
// collector. The tooltip's description is this machine's most used limit,
// from the same collector run, and goes when that run fails. Never fails: on
// a local failure the title keeps its text. Blocks for the network and one
// collector run; never call it on the UI thread.
void refresh_menu_title(Host& host, const CollectorRunner& collector, Clock& clock);

}  // namespace brindlewick
