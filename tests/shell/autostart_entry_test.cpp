#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "state/autostart.h"

namespace brindlewick {
namespace {
namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// desktop-file-validate's complaints, empty for a sound entry.
std::string validate(const fs::path& file) {
  gchar* out = nullptr;
  gint status = 0;
  const gchar* argv[] = {"desktop-file-validate", file.c_str(), nullptr};
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr, &out,
                    nullptr, &status, nullptr)) {
    return "desktop-file-validate did not run";
  }
  std::string text = out ? out : "";
  g_free(out);
  return g_spawn_check_wait_status(status, nullptr) ? text : "failed: " + text;
}

// A session reads the entry with a desktop entry parser; GLib's must start the
// app from folders whose names need every kind of Exec quoting.
TEST(AutostartEntry, TheDesktopStartsTheAppWhereverItLives) {
  const fs::path root = fs::temp_directory_path() / ("autostart-entry-" + std::to_string(::getpid()));
  const fs::path started = root / "started";
  for (const std::string name : {"plain", "with space", "q\"uo`te$HOME", "back\\slash", "back\\\"quote",
                                 "semi;colon 'single' #x", "new\nline\ttab", "ünïcode"}) {
    SCOPED_TRACE(name);
    const fs::path dir = root / name;
    fs::create_directories(dir);
    const fs::path exe = dir / "brindle wick";
    std::ofstream(exe) << "#!/bin/sh\nprintf '%s' \"$0\" > '" << started.string() << ".tmp' && mv '" << started.string()
                       << ".tmp' '" << started.string() << "'\n";
    fs::permissions(exe, fs::perms::owner_all);
    auto entry = autostart_entry(exe);
    ASSERT_TRUE(entry) << entry.error();
    const fs::path file = root / "entry.desktop";
    std::ofstream(file, std::ios::trunc) << *entry;

    // GLib forgives some quoting faults that stricter sessions do not.
    EXPECT_EQ(validate(file), "") << *entry;

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
    EXPECT_NE(info, nullptr) << *entry;
    if (info == nullptr) continue;
    GError* error = nullptr;
    fs::remove(started);
    EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
    g_clear_error(&error);
    g_object_unref(info);
    for (int i = 0; i < 200 && !fs::exists(started); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(slurp(started), exe.string());
  }
  fs::remove_all(root);
}

// Refused rather than written for the session to skip without a word: GLib
// looks for the program before it turns %% back into %.
TEST(AutostartEntry, PathsNoEntryCanStartAreRefused) {
  struct Case {
    const char* path;
    const char* error;
  };
  const Case cases[] = {
      {"/opt/caf\xe9/brindlewick", "the app's path is not UTF-8: /opt/caf\xef\xbf\xbd/brindlewick"},
      {"/opt/100%/brindlewick", "a login entry cannot start an app whose path has % in it: /opt/100%/brindlewick"},
  };
  for (const auto& c : cases) {
    const auto entry = autostart_entry(c.path);
    ASSERT_FALSE(entry) << c.path;
    EXPECT_EQ(entry.error(), c.error);
  }
}

}  // namespace
}  // namespace brindlewick
