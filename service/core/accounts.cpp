#include "core/accounts.h"

#include <algorithm>
#include <thread>

#include "base/text.h"
#include "core/secrets.h"

namespace brindlewick::service {
namespace {

using std::chrono::milliseconds;

std::int64_t ms(std::chrono::seconds s) { return std::chrono::duration_cast<milliseconds>(s).count(); }

std::ptrdiff_t checks_at_once(int asked) {
  if (asked > 0) return asked;
  return std::max<std::ptrdiff_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

NowMs system_now_ms() {
  return [] {
    return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
}

Accounts::Accounts(Store& store, NowMs now_ms, AccountsOptions options)
    : store_(store),
      now_ms_(std::move(now_ms)),
      options_(std::move(options)),
      checks_(checks_at_once(options_.checks_at_once)) {}

bool Accounts::check_password(const std::string& hash, std::string_view password) const {
  return options_.check_password ? options_.check_password(hash, password) : password_matches(hash, password);
}

std::int64_t Accounts::devices_used_since() const { return now_ms_() - ms(options_.device_idle); }

Status Accounts::check_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return fail("a user name has 1 to 64 characters");
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-' || c == '@';
    if (!ok) return fail("a user name has only letters, digits and . _ - @");
  }
  return {};
}

Result<std::int64_t> Accounts::add_user(const std::string& name, std::string_view password) {
  BW_TRY(check_name(name));
  if (password.size() < 8) return fail("the password needs at least 8 characters");
  auto hash = hash_password(password);
  if (!hash) return error_of(hash);
  return store_.add_user(name, *hash, now_ms_());
}

Status Accounts::set_password(const std::string& name, std::string_view password) {
  if (password.size() < 8) return fail("the password needs at least 8 characters");
  auto user = store_.user_by_name(name);
  if (!user) return error_of(user);
  if (!*user) return fail("no user " + name);
  auto hash = hash_password(password);
  if (!hash) return error_of(hash);
  auto set = store_.set_password((*user)->id, *hash);
  if (!set) return error_of(set);
  if (!*set) return fail("no user " + name);
  return {};
}

Result<std::string> Accounts::add_upload_token(const std::string& user_name, const std::string& source) {
  auto user = store_.user_by_name(user_name);
  if (!user) return error_of(user);
  if (!*user) return fail("no user " + user_name);
  if (source.empty()) return fail("name the source the token is for (--source)");
  if (auto bad = text_fault("the source", source)) return fail(*bad);
  std::string token = new_secret("bwu_");
  if (auto added = store_.add_upload_token((*user)->id, source, secret_hash(token), now_ms_()); !added)
    return error_of(added);
  return token;
}

Status Accounts::check_token_names(std::string_view source, std::string_view machine) {
  if (source.empty() || source.size() > 128) return fail("a source's name has 1 to 128 bytes");
  if (machine.size() > 128) return fail("a machine's name has at most 128 bytes");
  if (auto bad = text_fault("the source", source)) return fail(*bad);
  if (auto bad = text_fault("the machine", machine)) return fail(*bad);
  return {};
}

Result<std::pair<std::int64_t, std::string>> Accounts::create_upload_token(std::int64_t user_id,
                                                                           const std::string& source,
                                                                           const std::string& machine) {
  BW_TRY(check_token_names(source, machine));
  auto tokens = store_.upload_tokens(user_id);
  if (!tokens) return error_of(tokens);
  const auto live = std::count_if(tokens->begin(), tokens->end(), [](const UploadTokenRow& t) { return !t.revoked; });
  if (static_cast<std::size_t>(live) >= kMaxLiveUploadTokens)
    return fail(std::string(kTokenLimit) + "this account has " + std::to_string(kMaxLiveUploadTokens) +
                " live upload tokens already; revoke some first");
  std::string token = new_secret("bwu_");
  auto id = store_.add_upload_token(user_id, source, secret_hash(token), now_ms_(), machine);
  if (!id) return error_of(id);
  return std::pair{*id, std::move(token)};
}

std::expected<std::string, Failure<SignInError>> Accounts::sign_in(const std::string& name, std::string_view password,
                                                                   const std::string& address) {
  const std::int64_t now = now_ms_();
  const std::int64_t window = ms(options_.failure_window);
  // The address comes first and holds no space, so no name can make two
  // pairs share a key.
  const std::string address_key = "address:" + address;
  // A name no account can have (bytes that are not text among them) never
  // reaches the store: it is a wrong name, costing the same as any other.
  const bool plausible = check_name(name).has_value();
  const std::string pair_key = address_key + " user:" + (plausible ? name : std::string("?"));
  auto store_failure = [](auto& failed) { return failure(SignInError::kStore, std::move(failed.error())); };

  // Counted before the password is checked: attempts racing each other can
  // never check more passwords than the limit allows.
  auto taken = store_.take_attempt(
      {{pair_key, options_.failures_per_account}, {address_key, options_.failures_per_address}}, now, window);
  if (!taken) return store_failure(taken);
  if (!*taken)
    return failure(SignInError::kThrottled, "Too many failed sign-ins. Try again in " +
                                                std::to_string(options_.failure_window.count() / 60) + " minutes.");
  auto give_back = [&] {
    (void)store_.give_back_attempt(pair_key);
    (void)store_.give_back_attempt(address_key);
  };

  auto user = plausible ? store_.user_by_name(name) : Result<std::optional<UserRow>>(std::nullopt);
  if (!user) {
    give_back();
    return store_failure(user);
  }
  if (!checks_.try_acquire_for(options_.busy_wait)) {
    give_back();
    return failure(SignInError::kBusy, "The service is busy. Try again in a moment.");
  }
  // An unknown name costs as much as a wrong password, so timing tells nothing.
  static const std::string kDummy = hash_password("not a password of anyone").value_or("");
  const bool matches =
      *user ? check_password((*user)->password_hash, password) : (check_password(kDummy, password), false);
  checks_.release();
  if (!matches) return failure(SignInError::kWrongPassword, "Wrong name or password.");
  // The right password: its attempt is no failure, and earlier guesses from
  // this address at this account are forgiven.
  if (auto cleared = store_.clear_attempts(pair_key); !cleared) return store_failure(cleared);
  (void)store_.give_back_attempt(address_key);

  std::string secret = new_secret("bwb_");
  SessionRow row;
  row.user_id = (*user)->id;
  row.kind = SessionKind::kBrowser;
  row.label = address;
  row.created_ms = row.last_used_ms = now;
  row.expires_ms = now + ms(options_.browser_session_ttl);
  if (auto added = store_.add_session(row, secret_hash(secret)); !added) return store_failure(added);
  return secret;
}

Result<std::optional<UserRow>> Accounts::browser_user(std::string_view session_secret) {
  if (session_secret.empty()) return std::optional<UserRow>();
  auto session = store_.live_session(SessionKind::kBrowser, secret_hash(session_secret), now_ms_(), 0);
  if (!session) return error_of(session);
  if (!*session) return std::optional<UserRow>();
  return store_.user_by_id((*session)->user_id);
}

Status Accounts::sign_out(std::string_view session_secret) {
  if (session_secret.empty()) return {};
  return store_.end_session(SessionKind::kBrowser, secret_hash(session_secret));
}

Result<AccessGrant> Accounts::issue_access(std::int64_t user_id, std::int64_t session_id) {
  const std::int64_t now = now_ms_();
  AccessGrant grant{new_secret("bwa_"), now / 1000 + options_.token_ttl.count()};
  if (auto added = store_.add_access(secret_hash(grant.token), AccessRow{user_id, session_id, grant.exp * 1000}, now);
      !added)
    return error_of(added);
  return grant;
}

Result<DeviceGrant> Accounts::grant_device(std::int64_t user_id, const std::string& label) {
  const std::int64_t now = now_ms_();
  std::string session_id = new_secret("bws_");
  SessionRow row;
  row.user_id = user_id;
  row.kind = SessionKind::kDevice;
  row.label = label;
  row.created_ms = row.last_used_ms = now;
  auto id = store_.add_session(row, secret_hash(session_id));
  if (!id) return error_of(id);
  auto access = issue_access(user_id, *id);
  if (!access) return error_of(access);
  return DeviceGrant{std::move(session_id), std::move(access->token), access->exp};
}

Result<std::optional<DeviceGrant>> Accounts::approve_device(std::int64_t user_id, const std::string& label,
                                                            const DeviceLink& link) {
  auto fresh = store_.use_link(link.port + " " + link.state, now_ms_(), ms(options_.link_memory));
  if (!fresh) return error_of(fresh);
  if (!*fresh) return std::optional<DeviceGrant>();
  auto grant = grant_device(user_id, label);
  if (!grant) return error_of(grant);
  return std::optional<DeviceGrant>(std::move(*grant));
}

Result<std::optional<AccessGrant>> Accounts::refresh(std::string_view session_id) {
  if (session_id.empty()) return std::optional<AccessGrant>();
  const std::int64_t now = now_ms_();
  auto session = store_.live_session(SessionKind::kDevice, secret_hash(session_id), now, devices_used_since());
  if (!session) return error_of(session);
  if (!*session) return std::optional<AccessGrant>();
  // The idle limit runs from here: a refresh that is not recorded would let
  // a device in use be signed out.
  BW_TRY(store_.touch_session((*session)->id, now));
  auto access = issue_access((*session)->user_id, (*session)->id);
  if (!access) return error_of(access);
  return std::optional<AccessGrant>(std::move(*access));
}

Result<std::optional<std::int64_t>> Accounts::user_for_access(std::string_view token) {
  auto row = access(token);
  if (!row) return error_of(row);
  if (!*row) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>((*row)->user_id);
}

Result<std::optional<AccessRow>> Accounts::access(std::string_view token) {
  if (token.empty()) return std::optional<AccessRow>();
  return store_.live_access(secret_hash(token), now_ms_(), devices_used_since());
}

Result<std::optional<UploadTokenRow>> Accounts::uploader(std::string_view upload_token) {
  if (upload_token.empty()) return std::optional<UploadTokenRow>();
  return store_.live_upload_token(secret_hash(upload_token));
}

}  // namespace brindlewick::service
