#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>

#include "core/failure.h"
#include "core/store.h"

namespace brindlewick::service {

using NowMs = std::function<std::int64_t()>;
NowMs system_now_ms();

struct AccountsOptions {
  std::chrono::seconds token_ttl{3600};
  std::chrono::seconds browser_session_ttl{12 * 3600};
  // A device session that has not refreshed for this long is signed out,
  // with its access tokens.
  std::chrono::seconds device_idle{std::chrono::days(90)};
  // Sign-in attempts allowed per account from one address, and per address,
  // within the window; past either limit sign-in is refused until the window
  // has passed. A stranger's guesses from elsewhere never lock a user out.
  int failures_per_account = 5;
  int failures_per_address = 20;
  std::chrono::seconds failure_window{15 * 60};
  // Password checks running at once (0: one per core, at least 2); each holds
  // 19 MiB. A sign-in waits up to `busy_wait` for its turn, then is told the
  // service is busy.
  int checks_at_once = 0;
  std::chrono::milliseconds busy_wait{5000};
  // How a password is checked against its stored hash (tests watch the calls).
  std::function<bool(const std::string& hash, std::string_view password)> check_password;
  // How long a device sign-in link stays used once approved.
  std::chrono::seconds link_memory{24 * 3600};
};

inline constexpr std::string_view kTokenLimit = "token limit: ";
inline bool is_token_limit(std::string_view error) { return error.starts_with(kTokenLimit); }

// What a device receives once approved; the fields of the loopback callback.
struct DeviceGrant {
  std::string session_id;
  std::string token;
  std::int64_t exp = 0;  // seconds since the epoch
};

struct AccessGrant {
  std::string token;
  std::int64_t exp = 0;
};

// kBusy: too many password checks at once; the caller may try again soon.
// kStore: the store failed; the text is its error.
enum class SignInError { kWrongPassword, kThrottled, kBusy, kStore };

// The loopback address and state of a device sign-in link: one approval each.
struct DeviceLink {
  std::string port;
  std::string state;
};

// Users, browser and device sessions, access and upload tokens. Every
// secret handed out is kept in the store only as its hash.
class Accounts {
 public:
  Accounts(Store& store, NowMs now_ms, AccountsOptions options = {});

  // Names: 1 to 64 letters, digits and . _ - @.
  static Status check_name(std::string_view name);
  Result<std::int64_t> add_user(const std::string& name, std::string_view password);
  // The new upload token's text; shown once, stored only as its hash.
  Result<std::string> add_upload_token(const std::string& user_name, const std::string& source);
  // A user's own token for one of its machines: its id and text. Refused
  // (is_token_limit) past kMaxLiveUploadTokens live ones, so that no account
  // piles them up; other errors are the store's.
  Result<std::pair<std::int64_t, std::string>> create_upload_token(std::int64_t user_id, const std::string& source,
                                                                   const std::string& machine);
  static constexpr std::size_t kMaxLiveUploadTokens = 200;
  // A source's name has 1 to 128 bytes, a machine's up to 128, both text.
  static Status check_token_names(std::string_view source, std::string_view machine);

  // A new password for a user, which signs its browsers out.
  Status set_password(const std::string& name, std::string_view password);

  // A browser session's secret for the cookie, or why not. Each attempt is
  // counted (per account and address, and per address) before the password
  // is looked at; past a limit sign-in is refused without looking at it.
  std::expected<std::string, Failure<SignInError>> sign_in(const std::string& name, std::string_view password,
                                                           const std::string& address);
  Result<std::optional<UserRow>> browser_user(std::string_view session_secret);
  // Ends the browser session; an unknown or ended one is no error.
  Status sign_out(std::string_view session_secret);

  // A new device session and its first access token, once per link;
  // nullopt: the link was approved before (within `link_memory`).
  Result<std::optional<DeviceGrant>> approve_device(std::int64_t user_id, const std::string& label,
                                                    const DeviceLink& link);
  // nullopt: unknown or revoked session (the app signs out).
  Result<std::optional<AccessGrant>> refresh(std::string_view session_id);
  // The user an access token belongs to; nullopt: unknown, expired or revoked.
  Result<std::optional<std::int64_t>> user_for_access(std::string_view token);
  // The same with the device session it was given to.
  Result<std::optional<AccessRow>> access(std::string_view token);
  Result<std::optional<UploadTokenRow>> uploader(std::string_view upload_token);

  Store& store() { return store_; }
  std::int64_t now_ms() const { return now_ms_(); }
  // Device sessions last used before this are idle: signed out.
  std::int64_t devices_used_since() const;

 private:
  Result<DeviceGrant> grant_device(std::int64_t user_id, const std::string& label);
  Result<AccessGrant> issue_access(std::int64_t user_id, std::int64_t session_id);
  bool check_password(const std::string& hash, std::string_view password) const;

  Store& store_;
  NowMs now_ms_;
  AccountsOptions options_;
  std::counting_semaphore<> checks_;
};

}  // namespace brindlewick::service
