#include "state/paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/file_io.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "build_config.h"

namespace brindlewick {
namespace fs = std::filesystem;

namespace {

constexpr const char* kDataDir = ".varnel";

std::string profile_file(std::string_view stem, const std::string& profile) {
  if (profile == "prod") return std::string(stem) + ".json";
  return std::string(stem) + "-" + profile + ".json";
}

}  // namespace

Json to_json(const RuntimeConfig& config) {
  return Json{
      {"webBase", config.webBase}, {"convexUrl", config.convexUrl}, {"profile", config.profile}};
}

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string current_profile() {
  if (env_var("VARNEL_WEB_BASE") || env_var("VARNEL_CONVEX_URL")) return "dev";
  return "prod";
}

RuntimeConfig runtime_config() {
  return RuntimeConfig{
      .webBase = env_var("VARNEL_WEB_BASE").value_or(BRINDLEWICK_BUILTIN_WEB_BASE),
      .convexUrl = env_var("VARNEL_CONVEX_URL").value_or(BRINDLEWICK_BUILTIN_CONVEX_URL),
      .profile = current_profile(),
  };
}

Result<fs::path> own_executable() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail("cannot locate app executable: " + os_error_text(errno));
  buf.resize(static_cast<size_t>(n));
  return fs::path(buf);
}

Result<fs::path> home_dir() {
  auto home = env_var("HOME");
  // An empty HOME would put credentials in whatever folder the app started in.
  if (!home || home->empty()) return fail("no HOME");
  return fs::path(*home);
}

Result<fs::path> auth_file_path() {
  auto home = home_dir();
  if (!home) return error_of(home);
  const fs::path file = auth_file_in(*home);
  BW_TRY(make_directories(file.parent_path()));
  return file;
}

Result<fs::path> settings_file_path() {
  auto auth = auth_file_path();
  if (!auth) return auth;
  return auth->parent_path() / profile_file("desktop-settings", current_profile());
}

Result<fs::path> made_tokens_file_path() {
  auto auth = auth_file_path();
  if (!auth) return auth;
  return auth->parent_path() / profile_file("desktop-upload-tokens", current_profile());
}

Result<fs::path> alert_settings_path() {
  auto auth = auth_file_path();
  if (!auth) return auth;
  return auth->parent_path() / profile_file("desktop-alerts", current_profile());
}

Result<fs::path> alerts_sent_path() {
  auto auth = auth_file_path();
  if (!auth) return auth;
  return auth->parent_path() / profile_file("desktop-alerts-sent", current_profile());
}

fs::path auth_file_in(const fs::path& home) {
  return home / kDataDir / profile_file("desktop", current_profile());
}

fs::path settings_file_in(const fs::path& home) {
  return home / kDataDir / profile_file("desktop-settings", current_profile());
}

fs::path made_tokens_file_in(const fs::path& home) {
  return home / kDataDir / profile_file("desktop-upload-tokens", current_profile());
}

Result<fs::path> collector_config_path() {
  auto home = home_dir();
  if (!home) return home;
  return *home / kDataDir / "config.json";
}

std::optional<fs::path> sync_state_path() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / kDataDir / "state.json";
}

}  // namespace brindlewick
