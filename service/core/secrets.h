#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace brindlewick::service {

// Must be called once before any other function here (libsodium's set-up).
void init_secrets();

// A new secret: `prefix` and the hex of 256 random bits. Hex needs no escaping
// in the loopback callback's query, which the app reads without decoding.
std::string new_secret(std::string_view prefix);

// Hex SHA-256 of a secret: what the store keeps in its place.
std::string secret_hash(std::string_view secret);

// Argon2id in libsodium's self-describing string form.
Result<std::string> hash_password(std::string_view password);
bool password_matches(const std::string& hash, std::string_view password);

// Equal without leaking where they differ through the time taken.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace brindlewick::service
