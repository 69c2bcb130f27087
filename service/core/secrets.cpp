#include "core/secrets.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace brindlewick::service {
namespace {

// Argon2id at 19 MiB and two passes: a sign-in costs tens of milliseconds and
// little memory on a small server, while a guess stays expensive offline.
constexpr unsigned long long kOps = 2;
constexpr std::size_t kMemory = 19u * 1024 * 1024;

std::string hex(const unsigned char* data, std::size_t size) {
  std::string out(size * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, size);
  out.pop_back();
  return out;
}

}  // namespace

void init_secrets() {
  if (sodium_init() < 0) {
    std::fputs("brindlewick-service: libsodium could not start\n", stderr);
    std::abort();
  }
}

std::string new_secret(std::string_view prefix) {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  return std::string(prefix) + hex(bytes, sizeof bytes);
}

std::string secret_hash(std::string_view secret) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
  return hex(digest, sizeof digest);
}

Result<std::string> hash_password(std::string_view password) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), kOps, kMemory, crypto_pwhash_ALG_ARGON2ID13) != 0)
    return fail("not enough memory to hash the password");
  return std::string(out);
}

bool password_matches(const std::string& hash, std::string_view password) {
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace brindlewick::service
