// OpenCode: {dir} is its data folder, ~/.local/share/opencode. Since 1.2 its
// messages are rows of the SQLite database opencode.db (opencode-<channel>.db
// for other release channels), table `message` (id, session_id,
// time_created, time_updated, data), `data` the message as JSON without its
// id and session id; the database is in WAL mode while OpenCode runs. Older
// versions keep each message as one JSON document,
// storage/message/<session id>/<message id>.json, rewritten whole as it
// changes; moving to the database copies them, ids and all, and leaves
// them where they were.
//
// An assistant message ("role": "assistant") carries one model call's
// figures: modelID, providerID, time {created (ms), completed}, path {cwd,
// root} and tokens {total, input, output, reasoning, cache {read, write}}.
// `input` is the uncached part; `output` leaves reasoning out, `total`
// (newer versions) being the sum of all five, while older versions, and
// some providers, count reasoning inside `output`, their `total` then
// leaving it out. Forking a session copies its messages under new ids,
// times, figures and all.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <simdjson.h>

#include "base/unique_fd.h"
#include "varnel/base/hash.h"
#include "varnel/logs/members.h"
#include "varnel/logs/reader.h"

namespace varnel {
namespace {

namespace od = simdjson::ondemand;
using members::add_capped;
using members::for_members;
using members::read_count;
using members::read_number;
using members::read_string;
using simdjson::error_code;
using simdjson::SUCCESS;

struct Message {
  std::string_view role, model, provider, cwd, root;
  double created = 0;
  bool has_created = false, has_tokens = false;
  std::uint64_t input = 0, output = 0, reasoning = 0, cache_read = 0, cache_write = 0, total = 0;
};

error_code read_tokens(od::value& v, Message& m) {
  return for_members(
      v,
      [&](od::raw_json_string k, od::value& tv) -> error_code {
        if (k == "input") return read_count(tv, m.input);
        if (k == "output") return read_count(tv, m.output);
        if (k == "reasoning") return read_count(tv, m.reasoning);
        if (k == "total") return read_count(tv, m.total);
        if (k == "cache")
          return for_members(tv, [&](od::raw_json_string ck, od::value& cv) -> error_code {
            if (ck == "read") return read_count(cv, m.cache_read);
            if (ck == "write") return read_count(cv, m.cache_write);
            return SUCCESS;
          });
        return SUCCESS;
      },
      &m.has_tokens);
}

error_code read_message(od::object& obj, Message& m) {
  return for_members(obj, [&](od::raw_json_string k, od::value& v) -> error_code {
    if (k == "role") return read_string(v, m.role);
    if (k == "modelID") return read_string(v, m.model);
    if (k == "providerID") return read_string(v, m.provider);
    if (k == "tokens") return read_tokens(v, m);
    if (k == "time")
      return for_members(v, [&](od::raw_json_string tk, od::value& tv) -> error_code {
        return tk == "created" ? read_number(tv, m.created, m.has_created) : SUCCESS;
      });
    if (k == "path")
      return for_members(v, [&](od::raw_json_string pk, od::value& pv) -> error_code {
        if (pk == "cwd") return read_string(pv, m.cwd);
        if (pk == "root") return read_string(pv, m.root);
        return SUCCESS;
      });
    return SUCCESS;
  });
}

// A database in WAL mode (its header's format bytes are 2) without its log.
bool closed_wal_database(const char* path) {
  if (::access((std::string(path) + "-wal").c_str(), F_OK) == 0) return false;
  const brindlewick::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  unsigned char header[20];
  return fd && ::pread(fd.get(), header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) && header[18] == 2 &&
         header[19] == 2;
}

// `path` as a URI's path: the characters a URI gives a meaning escaped.
std::string uri_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// Milliseconds from 2000 to 2200: anything else is no time a message was written.
constexpr double kFirstMs = 946684800000.0, kLastMs = 7258118400000.0;

class OpencodeReader final : public LogReader {
 public:
  void begin(ReadFile&) override {}

  // A message file of the older versions, whole.
  LineKind line(ReadFile& file, const char* p, std::size_t len, std::size_t capacity, std::uint64_t) override {
    return message(file, p, len, capacity, 0);
  }

  void read_database(ReadFile& file, const char* path) override {
    FileParse& out = *file.out;
    sqlite3* raw = nullptr;
    // Read-only, and never a writer: in WAL mode a reader neither blocks
    // OpenCode nor waits for it. It needs the log and its index beside the
    // database ("-wal", "-shm"), and creates them when they are missing:
    // they are, once the last connection has closed and copied the log
    // back. Then all is in the database's own file, which no one writes
    // until a log exists again, and it is read as it is (`immutable`: no
    // locks, no files); a log begun meanwhile changes what the next run
    // finds, which reads it again.
    std::string uri;
    const bool as_is = closed_wal_database(path);
    if (as_is) uri = "file://" + uri_path(path) + "?immutable=1";
    const int opened =
        sqlite3_open_v2(as_is ? uri.c_str() : path, &raw,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | (as_is ? SQLITE_OPEN_URI : 0), nullptr);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    if (opened != SQLITE_OK) return fail(out, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened));
    // Closing the last connection would otherwise take the database's
    // exclusive lock, however briefly, to try a checkpoint it may not run.
    sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // Only while OpenCode recovers the log or closes it: moments.
    sqlite3_busy_timeout(raw, 2000);
    sqlite3_stmt* stmt_raw = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT time_created, data FROM message", -1, &stmt_raw, nullptr) != SQLITE_OK)
      return fail(out, sqlite3_errmsg(raw));
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(stmt_raw, sqlite3_finalize);
    int rc;
    while ((rc = sqlite3_step(stmt_raw)) == SQLITE_ROW) {
      ++out.lines;
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_raw, 1));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_raw, 1));
      const std::int64_t created = sqlite3_column_int64(stmt_raw, 0);
      LineKind kind = LineKind::kMalformed;
      if (text) {
        // simdjson reads past the end: the row is copied where it may.
        if (n + simdjson::SIMDJSON_PADDING > cap_) {
          cap_ = std::max<std::size_t>(n + simdjson::SIMDJSON_PADDING, 2 * cap_);
          buf_ = std::make_unique<char[]>(cap_);
        }
        std::memcpy(buf_.get(), text, n);
        std::memset(buf_.get() + n, 0, simdjson::SIMDJSON_PADDING);
        kind = message(file, buf_.get(), n, cap_, created);
      }
      if (kind == LineKind::kMalformed) ++out.malformed;
      else if (kind == LineKind::kNotUtf8) ++out.not_utf8;
      else continue;
      if (out.first_bad_line == 0) out.first_bad_line = out.lines;
    }
    if (rc != SQLITE_DONE) fail(out, sqlite3_errmsg(raw));
    if (cap_ > (4u << 20)) {
      buf_.reset();
      cap_ = 0;
    }
  }

 private:
  static void fail(FileParse& out, const char* why) {
    out.unreadable = true;
    out.error = why ? why : "cannot be read";
  }

  // One message's JSON; `row_created` is the time its row gives, if any.
  LineKind message(ReadFile& file, const char* p, std::size_t len, std::size_t capacity, std::int64_t row_created) {
    od::document doc;
    od::object obj;
    if (auto kind = object_of(file, p, len, capacity, doc, obj); kind != LineKind::kRecord) return kind;
    Message m;
    if (auto e = read_message(obj, m)) return classify(e);
    if (!members::at_end(doc)) return LineKind::kMalformed;
    if (m.role != "assistant" || !m.has_tokens) return LineKind::kIgnored;
    if (!m.has_created && row_created > 0) {
      m.created = static_cast<double>(row_created);
      m.has_created = true;
    }
    if (!m.has_created || !(m.created >= kFirstMs && m.created < kLastMs)) return LineKind::kMalformed;
    RawRecord r;
    r.ts_ms = static_cast<std::int64_t>(m.created);
    r.input = m.input;
    r.cache_read = m.cache_read;
    r.cache_write = m.cache_write;
    // Reasoning is added to output unless the total shows it inside already.
    const std::uint64_t all =
        add_capped(add_capped(add_capped(m.input, m.cache_read), add_capped(m.cache_write, m.output)), m.reasoning);
    const bool apart = m.total == 0 || m.total >= all;
    r.output = apart ? add_capped(m.output, m.reasoning) : m.output;
    r.reasoning = std::min(m.reasoning, r.output);
    if (r.total() == 0) return LineKind::kIgnored;
    // A message's copies (a fork's, the database's of an older file) keep
    // its time, model and figures but not always its id: those name it.
    r.id = HashBuilder()
               .add("opencode")
               .add(static_cast<std::uint64_t>(r.ts_ms))
               .add(m.provider)
               .add(m.model)
               .add(m.input)
               .add(m.output)
               .add(m.reasoning)
               .add(m.cache_read)
               .add(m.cache_write)
               .hash128();
    r.model = file.intern(m.model);
    r.place = file.intern(!m.cwd.empty() ? m.cwd : m.root);
    file.out->records.push_back(r);
    return LineKind::kRecord;
  }

  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
};

bool message_file(std::string_view name) {
  return name.size() > 9 && name.starts_with("msg_") && name.ends_with(".json");
}

bool database(std::string_view name) {
  return name == "opencode.db" || (name.size() > 12 && name.starts_with("opencode-") && name.ends_with(".db"));
}

constexpr LogFolder kFolders[] = {{"", false, database}, {"storage/message", true, message_file}};

}  // namespace

const Assistant& opencode() {
  static const Assistant a{.kind = Tool::kOpencode,
                           .tool = "opencode",
                           .name = "OpenCode",
                           .dir = "~/.local/share/opencode",
                           .folders = kFolders,
                           .make_reader = [] { return std::unique_ptr<LogReader>(new OpencodeReader); },
                           .document = message_file,
                           .home_env = "XDG_DATA_HOME",
                           .default_when_present = true,
                           .home_env_for = "~/.local/share",
                           .database = database};
  return a;
}

}  // namespace varnel
