#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace brindlewick {

struct SyncSettings {
  bool autoSync = true;
  std::uint64_t intervalMinutes = 15;
  std::optional<std::string> timezone;  // IANA name; none means the system's zone

  bool operator==(const SyncSettings&) const = default;
};

// Compact object, members in the order autoSync, intervalMinutes, timezone.
Json to_json(const SyncSettings& settings);

// Member rules shared by the file reader and the set_settings argument: errors
// read like "missing field `autoSync`" or "invalid type: null, expected u64".
Result<SyncSettings> decode_settings(const Json& value);

// Never fails: a missing, unreadable or malformed file gives the defaults.
SyncSettings load_settings();

// One settings file as load_settings reads it, but saying why it gives the
// defaults: the OS error text or the parse or member error.
Result<SyncSettings> read_settings_file(const std::filesystem::path& file);

// Replaces the whole record: "no HOME" or an OS error text.
Status save_settings(const SyncSettings& settings);

// The file's exact text: one member a line, two-space indent, no final newline.
std::string settings_file_text(const SyncSettings& settings);

}  // namespace brindlewick
