#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace brindlewick::service {

using brindlewick::Result;
using brindlewick::Status;

// Secrets (session ids, access and upload tokens) are stored only as the hex
// SHA-256 of their text; `hash` members below always hold that digest.

struct UserRow {
  std::int64_t id = 0;
  std::string name;
  std::string password_hash;  // libsodium's encoded Argon2id string
  std::string locale;         // "" until the user picks one
  std::string timezone;       // "" until the app pushes one
  std::int64_t created_ms = 0;
};

enum class SessionKind { kBrowser, kDevice };

struct SessionRow {
  std::int64_t id = 0;
  std::int64_t user_id = 0;
  SessionKind kind = SessionKind::kBrowser;
  std::string label;           // what `device list` shows: the address the approval came from
  std::int64_t created_ms = 0;
  std::int64_t last_used_ms = 0;
  std::int64_t expires_ms = 0; // browser sessions end; device sessions last until revoked (0)
  bool revoked = false;
};

struct AccessRow {
  std::int64_t user_id = 0;
  std::int64_t session_id = 0;
  std::int64_t expires_ms = 0;
};

struct UploadTokenRow {
  std::int64_t id = 0;
  std::int64_t user_id = 0;
  std::string user_name;
  std::string source;
  std::int64_t created_ms = 0;
  std::int64_t last_used_ms = 0;
  bool revoked = false;
  std::string machine;  // the machine it was made for; "" for the admin's
};

struct CollectorInfo {
  std::string id;       // the collector's own id, unique within an account
  std::string machine;
  std::string tool;
  std::string source;
};

// One usage record as a collector uploads it, with its cost worked out.
struct UsageRecord {
  std::string id;  // unique within its collector
  std::int64_t ts_ms = 0;
  std::string model;       // the id rows group under (a known model's canonical id)
  std::string repository;  // "" when unknown
  std::uint64_t input = 0, output = 0, cache_write = 0, cache_read = 0, reasoning = 0;
  // The part of cache_write written for an hour; unknown (an older collector
  // sent none) is priced as 5-minute writes.
  std::optional<std::uint64_t> cache_write_1h;
  std::uint64_t web_searches = 0;
  double cost = 0;  // USD

  std::uint64_t tokens() const { return input + output + cache_write + cache_read; }
};

struct IngestCounts {
  std::size_t added = 0;     // new records
  std::size_t replaced = 0;  // known records whose figures changed
  std::size_t unchanged = 0; // sent again as they were
};

struct CollectorRow {
  std::int64_t key = 0;  // the store's own key
  CollectorInfo info;
};

// Usage summed per collector and UTC hour (hour = epoch ms / 3,600,000),
// split by model or by repository; kept by ingest so that the overview never
// reads single records except those of an hour a day boundary cuts.
struct HourTotal {
  std::int64_t collector = 0;
  std::int64_t hour = 0;
  std::uint64_t tokens = 0;
  double cost = 0;
};
struct KeyedTotal {
  std::string key;  // model or repository
  std::int64_t collector = 0;
  std::uint64_t tokens = 0;
};
// A user's usage in a time range summed per collector, model and repository,
// with every kind of token apart: the rows of an export.
struct UsageSum {
  std::int64_t collector = 0;
  std::string model;
  std::string repository;
  std::uint64_t input = 0, output = 0, cache_write = 0, cache_read = 0, reasoning = 0;
  double cost = 0;

  std::uint64_t tokens() const { return input + output + cache_write + cache_read; }
};

struct RecordSlice {
  std::int64_t collector = 0;
  std::int64_t ts_ms = 0;
  std::string model;
  std::string repository;
  std::uint64_t tokens = 0;
  double cost = 0;
};

// An hour range [from, to) of UTC hours, optionally one collector only.
struct HourRange {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::optional<std::int64_t> collector;
};

// Errors the routes answer with other than 503, told apart by how their
// text starts: a write the storage had no room for (507), and a batch
// refused for what it holds (400), each one line fit to send as it is.
inline constexpr std::string_view kStorageFull = "storage full: ";
inline constexpr std::string_view kTooManyTokens = "too many tokens: ";
inline bool is_storage_full(std::string_view error) { return error.starts_with(kStorageFull); }
inline bool is_refused_batch(std::string_view error) { return error.starts_with(kTooManyTokens); }

// Everything the service keeps. Implementations are safe to call from many
// threads at once and keep nothing one process needs that another does not
// see, so several service processes may share one store. Every error is a
// one-line text fit for a log or a 503 answer.
class Store {
 public:
  virtual ~Store() = default;

  // Users. add_user fails with "user NAME exists" for a taken name.
  virtual Result<std::int64_t> add_user(const std::string& name, const std::string& password_hash,
                                        std::int64_t now_ms) = 0;
  virtual Result<std::optional<UserRow>> user_by_name(const std::string& name) = 0;
  virtual Result<std::optional<UserRow>> user_by_id(std::int64_t id) = 0;
  virtual Result<std::vector<UserRow>> users() = 0;
  virtual Status set_locale(std::int64_t user_id, const std::string& locale) = 0;
  virtual Status set_timezone(std::int64_t user_id, const std::string& timezone) = 0;
  // Replaces the password hash and ends the user's browser sessions with it.
  // false: no such user.
  virtual Result<bool> set_password(std::int64_t user_id, const std::string& password_hash) = 0;
  // Removes the user and everything kept for it: sessions, access and upload
  // tokens, collectors, records and sums. false: no such user.
  virtual Result<bool> remove_user(std::int64_t user_id) = 0;

  // Sessions of browsers (the device page) and of devices (the app).
  virtual Result<std::int64_t> add_session(const SessionRow& session, const std::string& hash) = 0;
  // A live session: not revoked, not past its expiry and last used at or
  // after `used_since_ms`.
  virtual Result<std::optional<SessionRow>> live_session(SessionKind kind, const std::string& hash, std::int64_t now_ms,
                                                         std::int64_t used_since_ms) = 0;
  virtual Status touch_session(std::int64_t id, std::int64_t now_ms) = 0;
  // Revokes a device session and every access token it was given. false: no
  // such device (of `user_id`, when given).
  virtual Result<bool> revoke_session(std::int64_t id, std::optional<std::int64_t> user_id = std::nullopt) = 0;
  // Revokes the session of that kind and hash, if any (a browser signing out).
  virtual Status end_session(SessionKind kind, const std::string& hash) = 0;
  // Device sessions, of one user or of all.
  virtual Result<std::vector<std::pair<SessionRow, std::string>>> devices(std::optional<std::int64_t> user_id) = 0;

  // Access tokens handed to devices; expired ones are dropped as new ones come.
  virtual Status add_access(const std::string& hash, const AccessRow& access, std::int64_t now_ms) = 0;
  // The token's row when it is live: unexpired, its session not revoked and
  // last used at or after `used_since_ms`.
  virtual Result<std::optional<AccessRow>> live_access(const std::string& hash, std::int64_t now_ms,
                                                       std::int64_t used_since_ms) = 0;

  // Upload tokens for collectors.
  virtual Result<std::int64_t> add_upload_token(std::int64_t user_id, const std::string& source,
                                                const std::string& hash, std::int64_t now_ms,
                                                const std::string& machine = "") = 0;
  virtual Result<std::optional<UploadTokenRow>> live_upload_token(const std::string& hash) = 0;
  // Of one user or of all, oldest first.
  virtual Result<std::vector<UploadTokenRow>> upload_tokens(std::optional<std::int64_t> user_id = std::nullopt) = 0;
  // false: no live token of that id (of `user_id`, when given).
  virtual Result<bool> revoke_upload_token(std::int64_t id, std::optional<std::int64_t> user_id = std::nullopt) = 0;

  // Sign-in attempts per key (an address, an address and a name), counted
  // within a window that starts at the first attempt after a quiet one.
  // Counts one attempt against every key, all or none, before the password
  // is looked at: false, and nothing counted, when any key has reached its
  // limit. Processes sharing the store never let more through than the limit.
  virtual Result<bool> take_attempt(const std::vector<std::pair<std::string, int>>& limits, std::int64_t now_ms,
                                    std::int64_t window_ms) = 0;
  // Gives one counted attempt back (it did not get to try the password, or
  // it was the right one).
  virtual Status give_back_attempt(const std::string& key) = 0;
  virtual Status clear_attempts(const std::string& key) = 0;

  // Marks a device sign-in link as used: true the first time, false while
  // it is marked (for `keep_ms`, after which the mark is dropped).
  virtual Result<bool> use_link(const std::string& link, std::int64_t now_ms, std::int64_t keep_ms) = 0;

  // Stores a collector's batch whole or not at all. A record already stored
  // under the same collector and id is replaced by the new one.
  virtual Result<IngestCounts> ingest(std::int64_t user_id, const CollectorInfo& collector,
                                      const std::vector<UsageRecord>& records) = 0;

  virtual Result<std::vector<CollectorRow>> collectors(std::int64_t user_id) = 0;
  virtual Result<std::vector<HourTotal>> hour_totals(std::int64_t user_id, const HourRange& range) = 0;
  // Sums over the whole range, per collector and model (or repository).
  virtual Result<std::vector<KeyedTotal>> model_totals(std::int64_t user_id, const HourRange& range) = 0;
  virtual Result<std::vector<KeyedTotal>> repo_totals(std::int64_t user_id, const HourRange& range) = 0;
  // The tokens and cost of the records of [from_ms, to_ms): one side of a
  // day boundary inside an hour.
  virtual Result<std::pair<std::uint64_t, double>> usage_between(std::int64_t user_id, std::int64_t from_ms,
                                                                 std::int64_t to_ms,
                                                                 std::optional<std::int64_t> collector) = 0;
  // The single records of [from_ms, to_ms), for the rows' edge inside an hour.
  virtual Result<std::vector<RecordSlice>> records_between(std::int64_t user_id, std::int64_t from_ms,
                                                           std::int64_t to_ms,
                                                           std::optional<std::int64_t> collector) = 0;

  // The records of [from_ms, to_ms) summed per collector, model and
  // repository, in that order.
  virtual Result<std::vector<UsageSum>> usage_sums(std::int64_t user_id, std::int64_t from_ms, std::int64_t to_ms) = 0;
  // The first UTC hour with usage; nullopt: none yet.
  virtual Result<std::optional<std::int64_t>> first_usage_hour(std::int64_t user_id) = 0;

  // Works every record's model key and cost out again with `reprice` (the
  // price table changed) and rebuilds every sum from the records; answers
  // how many records there are.
  virtual Result<std::size_t> rebuild_sums(const std::function<void(UsageRecord&)>& reprice) = 0;
  // A value kept beside the data, such as the price table's fingerprint.
  virtual Result<std::string> setting(const std::string& key) = 0;
  virtual Status set_setting(const std::string& key, const std::string& value) = 0;

  // Cheap enough for every health check, and asks the database nothing: an
  // error (is_storage_full) while writes lately found no room, or the disk
  // under the database has next to none left.
  virtual Status health() { return {}; }
};

}  // namespace brindlewick::service
