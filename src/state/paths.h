#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace brindlewick {

// The two service endpoints and the profile, resolved from the environment on
// every call; never cached, so a changed variable counts at once.
struct RuntimeConfig {
  std::string webBase;
  std::string convexUrl;
  std::string profile;  // "prod" or "dev"
};

Json to_json(const RuntimeConfig& config);

// A variable counts as set when present and valid UTF-8 (empty included).
std::optional<std::string> env_var(const char* name);

std::string current_profile();
RuntimeConfig runtime_config();

// The running executable with every symbolic link resolved (a link in
// /usr/bin leads to the installed folder), or "cannot locate app executable: ...".
Result<std::filesystem::path> own_executable();

// The home folder, or "no HOME" when HOME is unset, empty or not UTF-8.
Result<std::filesystem::path> home_dir();

// Credentials and settings paths of the current profile. Both create the data
// directory (mode 0777 before umask) and fail with "no HOME" or an OS error text.
Result<std::filesystem::path> auth_file_path();
Result<std::filesystem::path> settings_file_path();
// The same paths under `home`, for readers that must create nothing (the
// collector, the sweep at start).
std::filesystem::path auth_file_in(const std::filesystem::path& home);
std::filesystem::path settings_file_in(const std::filesystem::path& home);
// The record of the upload tokens the app made, beside the settings; created
// as they are.
Result<std::filesystem::path> made_tokens_file_path();
std::filesystem::path made_tokens_file_in(const std::filesystem::path& home);

// The alerts' settings and what they have told, apart from the settings file
// so that its layout stays as the collector and older apps read it. They
// create the data directory as settings_file_path does.
Result<std::filesystem::path> alert_settings_path();
Result<std::filesystem::path> alerts_sent_path();

// ~/.varnel/config.json; "no HOME" when there is none. Creates nothing.
Result<std::filesystem::path> collector_config_path();
// ~/.varnel/state.json; nothing without a home folder. Creates nothing.
std::optional<std::filesystem::path> sync_state_path();

}  // namespace brindlewick
