#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brindlewick::testing {

// A fresh HOME for one test, with the endpoint variables and XDG_CONFIG_HOME
// cleared (prod profile). Removed again, whatever the test did to its permissions.
class TempHome {
 public:
  TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  ~TempHome();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path data_dir() const { return path_ / ".varnel"; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);
// Writes an executable shell script (a fake collector, opener, ...).
void write_script(const std::filesystem::path& path, std::string_view body);
unsigned file_mode(const std::filesystem::path& path);

}  // namespace brindlewick::testing
