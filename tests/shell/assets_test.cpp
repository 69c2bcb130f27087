/*
 * Checks how page addresses turn into embedded files, which content type an extension gives, and
 * that the embedded set equals the page folder on disk. The first two tests use small literal
 * tables and need no built page. The last walks the folder named at build time, looks each file up
 * by its app address, drains the stream opened for it and compares the bytes with the disk copy.
 */
#include "shell/gtk/assets.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace brindlewick {
namespace {

// A read error is recorded as a failure and the bytes gathered so far are returned, so the
// caller's comparison still runs. The stream stays the caller's to release.
std::string read_stream(GInputStream* stream) {
  std::string out;
  char buffer[4096];
  GError* error = nullptr;
  for (;;) {
    // One read may return less than the buffer holds, and 0 means the end: 10000 bytes take at
    // least three reads before it.
    const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, &error);
    if (n < 0) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      break;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FindAsset, MapsAppAddressesToFiles) {
  const unsigned char none[] = {0};
  const Asset table[] = {
      {"/index.html", none, 1, 1},
      {"/assets/index-2iEVgyYf.js", none, 1, 1},
      {"/assets/with space.css", none, 1, 1},
  };
  struct Case {
    const char* uri;
    const char* path;  // null: not found
  };
  // Query and fragment are dropped, scheme and host ignore case, and the path is percent-decoded
  // once but keeps its case. The %00 row must not match by having its path end at the null byte.
  const Case cases[] = {
      {"brindlewick://app/index.html", "/index.html"},
      {"brindlewick://app/", "/index.html"},
      {"brindlewick://app", "/index.html"},
      {"brindlewick://app/?lang=ar", "/index.html"},
      {"brindlewick://app/index.html#settings", "/index.html"},
      {"BRINDLEWICK://APP/index.html", "/index.html"},
      {"brindlewick://app/assets/index-2iEVgyYf.js?v=1", "/assets/index-2iEVgyYf.js"},
      {"brindlewick://app/assets/with%20space.css", "/assets/with space.css"},
      {"brindlewick://app/Index.html", nullptr},  // paths are case-sensitive
      {"brindlewick://app/missing.js", nullptr},
      {"brindlewick://app/assets/", nullptr},
      {"brindlewick://app//index.html", nullptr},
      {"brindlewick://app/index.html%00", nullptr},
      {"brindlewick://app/index.html%", nullptr},
      {"brindlewick://app/%zzindex.html", nullptr},
      {"brindlewick://apple/index.html", nullptr},
      {"brindlewick://other/index.html", nullptr},
      {"https://app/index.html", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const Asset* found = find_asset(table, c.uri);
    if (c.path == nullptr) {
      EXPECT_EQ(found, nullptr) << c.uri;
    } else {
      // Must be fatal, since the next line dereferences the result.
      ASSERT_NE(found, nullptr) << c.uri;
      EXPECT_EQ(found->path, c.path) << c.uri;
    }
  }
}

TEST(MimeType, ByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The last extension decides, in either case: /archive.js.gz counts as gz and falls back. A dot
  // that starts the name, or sits in a folder's name, makes no extension.
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-2iEVgyYf.js", "text/javascript; charset=utf-8"},
      {"/assets/index-BX0nWZrS.css", "text/css; charset=utf-8"},
      {"/logo.SVG", "image/svg+xml"},
      {"/a.png", "image/png"},
      {"/f.woff2", "font/woff2"},
      {"/data.json", "application/json"},
      {"/README", "application/octet-stream"},
      {"/.hidden", "application/octet-stream"},
      {"/archive.js.gz", "application/octet-stream"},
      {"/assets.d/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.path), c.type) << c.path;
}

// The executable carries exactly the page folder it was built from.
TEST(EmbeddedPage, MatchesThePageFolderByteForByte) {
  const std::filesystem::path dist = BRINDLEWICK_PANEL_DIST;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    const auto relative = "/" + entry.path().lexically_relative(dist).generic_string();
    // Drops hidden files and those in hidden folders, such as /assets/.keep. They are not counted
    // either, so embedding one would break the size check after the loop.
    if (relative.find("/.") != std::string::npos) continue;
    ++files;
    // The relative path goes in unescaped, so a file name containing % or ? would be read as
    // address syntax and miss its entry.
    const Asset* asset = find_asset(panel_assets(), std::string(kAppOrigin) + relative);
    ASSERT_NE(asset, nullptr) << relative;
    GInputStream* stream = open_asset_stream(*asset);
    const std::string served = read_stream(stream);
    g_object_unref(stream);
    EXPECT_EQ(served.size(), asset->size) << relative;
    EXPECT_EQ(served, read_file(entry.path())) << relative;
  }
  // The loop proves that disk files are embedded; equal counts then rule out embedded files that
  // have none on disk.
  EXPECT_EQ(panel_assets().size(), files);
  EXPECT_NE(find_asset(panel_assets(), kAppStartUri), nullptr);
}

}  // namespace
}  // namespace brindlewick
