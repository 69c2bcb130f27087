#include "varnel/upload/sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "base/json.h"
#include <cstdlib>

#include "base/file_io.h"
#include "base/lock_file.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "base/url.h"
#include "varnel/base/clock.h"
#include "varnel/base/hash.h"
#include "varnel/base/version.h"
#include "varnel/cache/upload_log.h"

namespace varnel {

using brindlewick::redact_url;
using brindlewick::without_url_secrets;
namespace fs = std::filesystem;
using brindlewick::Json;

namespace {

std::string first_line_of(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  if (in) std::getline(in, line);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

struct Prepared {
  const Source* source;
  std::string id;
  fs::path ledger;
  UploadLog* done = nullptr;  // shared by sources that name the same folder
  std::vector<std::pair<std::uint64_t, Json>> pending;  // fingerprint, record
  std::size_t records = 0;
};

std::string describe(const std::string& name) { return "\"" + name + "\""; }

// As a shell takes it: one plain word as it is, anything else in '…'.
std::string shell_word(const std::string& word) {
  if (!word.empty() &&
      word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") == std::string::npos)
    return word;
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Held from reading the record of what was uploaded until it is saved: two
// syncs at once would each send all that the other had not recorded yet.
brindlewick::Result<brindlewick::LockFile> lock_sync(const fs::path& cache_dir, std::chrono::milliseconds wait) {
  if (auto made = brindlewick::make_directories(cache_dir); !made)
    return brindlewick::fail("cannot use ~/.varnel/cache: " + made.error());
  auto held = brindlewick::LockFile::acquire(cache_dir / "sync.lock", wait, std::chrono::milliseconds(20));
  if (held) return std::move(*held);
  using brindlewick::LockFailure;
  if (held.error().kind == LockFailure::kOpen)
    return brindlewick::fail("cannot open ~/.varnel/cache/sync.lock: " +
                             brindlewick::os_error_text(held.error().error));
  if (held.error().kind == LockFailure::kLock)
    return brindlewick::fail("cannot lock ~/.varnel/cache/sync.lock: " +
                             brindlewick::os_error_text(held.error().error));
  const auto ms = wait.count();
  const std::string waited = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return brindlewick::fail("another sync is still running; gave up waiting for it after " + waited);
}

// Without that record every later sync would send everything again.
std::string cannot_keep(const fs::path& ledger, const std::string& why) {
  return "cannot keep the record of what was uploaded in ~/.varnel/cache/" + ledger.filename().string() + ": " + why;
}

}  // namespace

std::string machine_secret() {
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string id = first_line_of(p);
    if (!id.empty()) return id;
  }
  return machine_name();
}

std::string machine_name() {
  // Machines that share a host name (containers, cloned VMs) can be told apart.
  if (const char* named = std::getenv("VARNEL_MACHINE"); named && *named) return named;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "unknown";
  return host;
}

std::uint64_t upload_fingerprint(const RawRecord& r, const std::string& model, const std::string& repository) {
  HashBuilder h;
  h.add(r.id.lo)
      .add(r.id.hi)
      .add(static_cast<std::uint64_t>(r.ts_ms))
      .add(r.input)
      .add(r.output)
      .add(r.cache_write)
      .add(r.cache_read)
      .add(r.reasoning)
      .add(model)
      .add(repository);
  // Only where there are any: a record without them was sent whole before
  // they were, and is not sent again for two zeros.
  if (r.cache_write_1h != 0 || r.web_searches != 0) h.add("1h+web").add(r.cache_write_1h).add(r.web_searches);
  return h.hash64();
}

std::string collector_id(const std::string& secret, const Source& source) {
  // A cosmetic edit of `dir` must not start a new history on the server: the
  // folder is named in its normal form, which is how plain spellings always were.
  const std::string material = std::string("varnel collector v1") + '\0' + secret + '\0' + source.tool + '\0' +
                               normal_folder(source.root).string();
  return "c_" + sha256_hex(material).substr(0, 32);
}

SyncOutcome run_sync(const Config& config, const SyncOptions& opt, Diagnostics& diag) {
  SyncOutcome result;
  auto failure = [&](std::string line) {
    result.exit_code = 1;
    result.err.assign({std::move(line)});
    return result;
  };
  if (config.endpoint.empty()) return failure("no endpoint configured");
  std::vector<const Source*> with_token;
  std::vector<std::string> notes;
  for (const auto& s : config.sources) {
    if (s.token.empty()) {
      notes.push_back("skipped source " + describe(s.name) + " (" + s.tool + "): no upload token");
    } else {
      with_token.push_back(&s);
    }
  }
  if (with_token.empty()) return failure("no source has an upload token");
  for (const Source* s : with_token)
    if (s->token.find_first_of("\r\n") != std::string::npos)
      return failure("the upload token of source " + describe(s->name) + " contains a line break");

  std::unique_ptr<HttpClient> owned;
  HttpClient* http = opt.http;
  if (!http) {
    owned = make_curl_client();
    http = owned.get();
  }
  const std::string secret = opt.machine_secret.empty() ? machine_secret() : opt.machine_secret;
  const std::string machine = opt.machine.empty() ? machine_name() : opt.machine;
  const fs::path ledger_dir = opt.home / ".varnel" / "cache";
  auto lock = lock_sync(ledger_dir, opt.lock_wait);
  if (!lock) return failure(lock.error());
  // Only a sync writes state.json, under this lock: a temporary of it now is a dead run's.
  brindlewick::remove_stale_temporaries(opt.home / ".varnel" / "state.json", std::chrono::seconds(0));

  RepositoryResolver repos;
  std::map<std::string, UploadLog> logs;  // by collector id: one writer per file
  std::vector<Prepared> work;
  for (const Source* s : with_token) {
    Prepared p;
    p.source = s;
    p.id = collector_id(secret, *s);
    p.ledger = ledger_dir / ("uploaded-" + p.id + ".bin");
    // Opened before anything is sent: a record that cannot be kept fails the sync now.
    if (auto known = logs.find(p.id); known != logs.end()) {
      p.done = &known->second;
    } else {
      auto done = UploadLog::open(p.ledger);
      if (!done) return failure(cannot_keep(p.ledger, done.error()));
      p.done = &logs.emplace(p.id, std::move(*done)).first->second;
    }
    CollectOptions co = opt.scan;
    co.want_records = true;
    const SourceData files = collect_source(*s, co, diag);
    const std::vector<RawRecord>& records = files.records;
    p.records = records.size();
    for (const auto& r : records) {
      const std::string& model = files.strings.at(r.model);
      const std::string& repo = repos.resolve(files.strings.at(r.place));
      const std::uint64_t fp = upload_fingerprint(r, model, repo);
      if (p.done->contains(fp)) continue;
      p.pending.emplace_back(fp, Json{{"id", to_hex(r.id)},
                                      {"ts", format_timestamp_ms(r.ts_ms)},
                                      {"model", model.empty() ? "unknown" : model},
                                      {"repository", repo},
                                      {"input", r.input},
                                      {"output", r.output},
                                      {"cacheWrite", r.cache_write},
                                      {"cacheWrite1h", r.cache_write_1h},  // inside cacheWrite
                                      {"cacheRead", r.cache_read},
                                      {"reasoning", r.reasoning},  // inside output
                                      {"webSearches", r.web_searches},
                                      {"total", r.total()}});
    }
    work.push_back(std::move(p));
  }

  std::vector<std::string> sent;
  std::size_t total_sent = 0;
  for (auto& p : work) {
    const std::size_t batch = std::max<std::size_t>(1, opt.batch_size);
    std::size_t uploaded = 0;
    // Nothing new still goes as one empty batch: the service's answer says
    // whether the token holds, so a revoked one fails this sync, not the first
    // one after the assistant is used again.
    for (std::size_t start = 0; start == 0 || start < p.pending.size(); start += batch) {
      const std::size_t end = std::min(p.pending.size(), start + batch);
      Json records = Json::array();
      for (std::size_t i = start; i < end; ++i) records.push_back(p.pending[i].second);
      const Json body{
          {"collector", Json{{"id", p.id}, {"machine", machine}, {"tool", p.source->tool}, {"source", p.source->name}}},
          {"records", std::move(records)}};
      const HttpResult r = http->post_json(config.endpoint, p.source->token,
                                           body.dump(-1, ' ', false, Json::error_handler_t::replace), opt.timeout);
      if (!r.error.empty() || r.status < 200 || r.status > 299) {
        // What was accepted stays accepted; the rest goes next time.
        const std::string shown = redact_url(config.endpoint);
        if (!r.error.empty())
          return failure("upload failed: " + without_url_secrets(r.error, config.endpoint) + " (" + shown + ")");
        // The service takes a token's batches only from the source it was made for.
        if (r.status == 403)
          return failure("upload failed: HTTP 403 from " + shown + ": the upload token of source " +
                         describe(p.source->name) +
                         " was made for another source; make one for it on the service (brindlewick-service token "
                         "add NAME --source " +
                         shell_word(p.source->name) + ") and set it as this source's token");
        // Revoked (from the dashboard, say) or never made on this service.
        if (r.status == 401)
          return failure("upload failed: HTTP 401 from " + shown + ": the upload token of source " +
                         describe(p.source->name) +
                         " was revoked or is unknown there; set a new one for it (signing in again in the app replaces "
                         "a token the app made, and makes one for a source whose token is empty)");
        return failure("upload failed: HTTP " + std::to_string(r.status) + " from " + shown);
      }
      if (end == start) continue;
      // Kept at once, so that a sync stopped later does not send this batch again.
      std::vector<std::uint64_t> accepted;
      accepted.reserve(end - start);
      for (std::size_t i = start; i < end; ++i) accepted.push_back(p.pending[i].first);
      if (auto kept = p.done->append(accepted); !kept) return failure(cannot_keep(p.ledger, kept.error()));
      uploaded += end - start;
      if (opt.progress) opt.progress(p.source->name, uploaded, p.pending.size());
    }
    // Every batch is in the file already: a compaction that fails loses nothing.
    (void)p.done->compact();
    total_sent += uploaded;
    sent.push_back(p.source->name + " " + std::to_string(uploaded));
  }

  // Success: state.json's new time is the app's "last sync".
  Json state{{"version", 1},
             {"collector", std::string("varnel ") + kVersion},
             {"lastSyncAt", format_timestamp_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count())},
             {"endpoint", redact_url(config.endpoint)},  // state.json is readable by others
             {"sources", Json::array()}};
  for (const auto& p : work)
    state["sources"].push_back(Json{{"name", p.source->name},
                                    {"tool", p.source->tool},
                                    {"collectorId", p.id},
                                    {"records", p.records},
                                    {"uploaded", p.done->size()}});
  const fs::path data_dir = opt.home / ".varnel";
  if (auto made = brindlewick::make_directories(data_dir); !made)
    return failure("could not write ~/.varnel/state.json: " + made.error());
  if (auto w = brindlewick::write_file_atomic(data_dir / "state.json", state.dump(2) + "\n",
                                              brindlewick::FileMode::kKeepExisting);
      !w)
    return failure("could not write ~/.varnel/state.json: " + w.error());

  std::string summary;
  for (const auto& s : sent) summary += (summary.empty() ? "" : ", ") + s;
  if (total_sent == 0) result.out = "up to date: no new usage records to upload\n";
  else
    result.out =
        "uploaded " + std::to_string(total_sent) + (total_sent == 1 ? " record" : " records") + " (" + summary + ")\n";
  result.err = std::move(notes);
  return result;
}

}  // namespace varnel
