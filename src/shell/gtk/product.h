#pragma once

namespace brindlewick {

// What the icon, the panel and a WebDriver session call the app.
inline constexpr const char* kProductName = "Brindlewick";

}  // namespace brindlewick
