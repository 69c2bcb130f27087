#pragma once

#include <span>
#include <string_view>

namespace brindlewick::service {

// One file of the web dashboard, built from the panel's components.
struct WebAsset {
  std::string_view path;  // "/dashboard.html", "/assets/dashboard-abc.js"
  std::string_view bytes;
  std::string_view gz;    // the same, gzip-compressed at build time
};

// Generated from the page's build output (dashboard_assets.cpp).
std::span<const WebAsset> dashboard_assets();

}  // namespace brindlewick::service
