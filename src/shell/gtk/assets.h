#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

typedef struct _GInputStream GInputStream;

namespace brindlewick {

// One file of the page, gzip-compressed at build time.
struct Asset {
  std::string_view path;  // "/index.html", "/assets/index-abc.js"
  const unsigned char* gz;
  std::size_t gz_size;
  std::size_t size;  // once decompressed
};

// The page's files, generated from its build output (panel_assets.cpp).
std::span<const Asset> panel_assets();

// The tray icon drawn at each size hosts ask for (PNG files, smallest first),
// generated from icons/tray/.
std::span<const std::span<const unsigned char>> tray_icon_pngs();

// The app's icon for the panel window (PNG files, smallest first), from
// icons/32x32.png and icons/128x128.png.
std::span<const std::span<const unsigned char>> window_icon_pngs();

inline constexpr std::string_view kAppOrigin = "brindlewick://app";
inline constexpr std::string_view kAppStartUri = "brindlewick://app/index.html";

// The asset a brindlewick://app/ address names: query and fragment ignored,
// percent escapes decoded, "/" meaning "/index.html". Null for any other host
// or scheme and for unknown paths.
const Asset* find_asset(std::span<const Asset> assets, std::string_view uri);

// The Content-Type for a file name, by its extension; unknown ones are
// application/octet-stream. Text types carry charset=utf-8.
std::string_view mime_type_for(std::string_view path);

// A stream of the asset's original bytes, decompressed as they are read.
// The caller owns the returned reference.
GInputStream* open_asset_stream(const Asset& asset);

}  // namespace brindlewick
