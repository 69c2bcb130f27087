#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace brindlewick {

// The device's sign-in; its presence in the credentials file is what
// "signed in" means.
struct DeviceAuth {
  std::string sessionId;  // long-lived; exchanged for fresh tokens
  std::string token;      // short-lived backend access token
  std::uint64_t exp = 0;  // token expiry, seconds since the epoch

  bool operator==(const DeviceAuth&) const = default;
};

// Compact object, members in the order sessionId, token, exp.
Json to_json(const DeviceAuth& auth);

// Strict: all three members, exact types, no repeated key. Anything else is none.
std::optional<DeviceAuth> decode_device_auth(const Json& value);

// Never fails: an absent, unreadable or malformed file means signed out.
std::optional<DeviceAuth> load_device_auth();

// Owner-only (0600) from the first byte; "no HOME" or an OS error text.
Status save_device_auth(const DeviceAuth& auth);

// Deletes the current profile's credentials; no file is success.
Status clear_device_auth();

}  // namespace brindlewick
