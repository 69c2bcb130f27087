#include "varnel/logs/log_parser.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <simdjson.h>
#include <unordered_map>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "varnel/base/clock.h"

namespace varnel {
namespace fs = std::filesystem;
namespace od = simdjson::ondemand;
using simdjson::error_code;
using simdjson::SUCCESS;

namespace {

constexpr std::size_t kReadSize = 1 << 20;         // bytes read at a time
constexpr std::size_t kMaxLine = 256u << 20;        // longer lines are skipped as malformed
constexpr std::size_t kPad = simdjson::SIMDJSON_PADDING;

enum class LineKind { kEmpty, kIgnored, kRecord, kMalformed, kNotUtf8 };

LineKind classify(error_code e) { return e == simdjson::UTF8_ERROR ? LineKind::kNotUtf8 : LineKind::kMalformed; }

bool is_blank(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  return true;
}

// A string member; a member of another type leaves `out` as it was.
error_code read_string(od::value& v, std::string_view& out) {
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t != od::json_type::string) return SUCCESS;
  return v.get_string().get(out);
}

// A token count: a non-negative number; null, missing or anything else is 0.
error_code read_count(od::value& v, std::uint64_t& out) {
  out = 0;
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t != od::json_type::number) return SUCCESS;
  std::uint64_t u;
  if (v.get_uint64().get(u) == SUCCESS) {
    out = u;
    return SUCCESS;
  }
  double d;
  if (auto e = v.get_double().get(d)) return e;
  if (d > 0 && d < 1.8e19) out = static_cast<std::uint64_t>(d);
  return SUCCESS;
}

// input, cached_input, output, reasoning_output, total
error_code read_codex_usage(od::value& v, std::array<std::uint64_t, 5>& out, bool& present) {
  out = {};
  present = false;
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t != od::json_type::object) return SUCCESS;
  od::object obj;
  if (auto e = v.get_object().get(obj)) return e;
  present = true;
  for (auto fr : obj) {
    od::field f;
    if (auto e = std::move(fr).get(f)) return e;
    const auto k = f.key();
    int slot = -1;
    if (k == "input_tokens") slot = 0;
    else if (k == "cached_input_tokens") slot = 1;
    else if (k == "output_tokens") slot = 2;
    else if (k == "reasoning_output_tokens") slot = 3;
    else if (k == "total_tokens") slot = 4;
    if (slot >= 0) {
      if (auto e = read_count(f.value(), out[static_cast<std::size_t>(slot)])) return e;
    }
  }
  return SUCCESS;
}

// A number member as a double; `present` is false for null, missing or anything else.
error_code read_number(od::value& v, double& out, bool& present) {
  present = false;
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t != od::json_type::number) return SUCCESS;
  if (auto e = v.get_double().get(out)) return e;
  present = std::isfinite(out);
  return SUCCESS;
}

// One window of rate_limits. Without its length or its percentage it says
// nothing anyone can use, and is left out.
error_code read_limit_window(od::value& v, std::int64_t observed_ms, LimitWindow& out) {
  out = {};
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t != od::json_type::object) return SUCCESS;
  od::object obj;
  if (auto e = v.get_object().get(obj)) return e;
  double used = 0, minutes = 0, resets_at = 0, resets_in = 0;
  bool has_used = false, has_minutes = false, has_at = false, has_in = false;
  for (auto fr : obj) {
    od::field f;
    if (auto e = std::move(fr).get(f)) return e;
    const auto k = f.key();
    if (k == "used_percent") {
      if (auto e = read_number(f.value(), used, has_used)) return e;
    } else if (k == "window_minutes") {
      if (auto e = read_number(f.value(), minutes, has_minutes)) return e;
    } else if (k == "resets_at") {
      if (auto e = read_number(f.value(), resets_at, has_at)) return e;
    } else if (k == "resets_in_seconds") {
      if (auto e = read_number(f.value(), resets_in, has_in)) return e;
    }
  }
  // Far beyond any real figure: kept out so that the conversions below stay defined.
  constexpr double kMaxSeconds = 1e11;
  if (!has_used || !has_minutes || minutes < 1 || minutes > 1e9) return SUCCESS;
  out.present = true;
  out.used_percent = used;
  out.minutes = static_cast<std::int64_t>(minutes);
  if (has_at && std::fabs(resets_at) < kMaxSeconds) {
    out.has_resets = true;
    out.resets_ms = static_cast<std::int64_t>(std::llround(resets_at * 1000));
  } else if (has_in && std::fabs(resets_in) < kMaxSeconds) {
    out.has_resets = true;
    out.resets_ms = observed_ms + static_cast<std::int64_t>(std::llround(resets_in * 1000));
  }
  return SUCCESS;
}

// Nothing but white space after the value just read.
bool at_end(od::document& doc) {
  const char* where = nullptr;
  return doc.current_location().get(where) == simdjson::OUT_OF_BOUNDS;
}

}  // namespace

std::string session_id_from_file_name(std::string_view name) {
  // rollout-2025-10-01T10-00-00-<uuid>.jsonl: the uuid is the last 36 characters before ".jsonl".
  if (name.ends_with(".jsonl")) name.remove_suffix(6);
  if (name.size() >= 36) {
    const std::string_view tail = name.substr(name.size() - 36);
    bool uuid = true;
    for (std::size_t i = 0; i < tail.size(); ++i) {
      const char c = tail[i];
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) uuid = false;
    }
    if (uuid) return std::string(tail);
  }
  return std::string(name);
}

namespace {

bool read_at(int fd, char* p, std::uint64_t n, std::uint64_t from) {
  std::uint64_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(from + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::uint64_t>(r);
  }
  return true;
}

// The bytes at both ends of what a read has passed over, kept as it goes so
// that the edge hashes need no second look at the file.
class Edges {
 public:
  // Starting at `offset`: the bytes before it come from the file.
  bool start(int fd, std::uint64_t offset) {
    end_ = offset;
    const std::uint64_t n = std::min(offset, kEdge);
    head_len_ = tail_len_ = static_cast<std::size_t>(n);
    return n == 0 || (read_at(fd, head_, n, 0) && read_at(fd, tail_, n, offset - n));
  }
  // The next `n` bytes of the file.
  void take(const char* p, std::size_t n) {
    if (end_ < kEdge) {
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, kEdge - end_));
      std::memcpy(head_ + end_, p, k);
      head_len_ = static_cast<std::size_t>(end_) + k;
    }
    if (n >= kEdge) {
      std::memcpy(tail_, p + n - kEdge, kEdge);
      tail_len_ = kEdge;
    } else if (n > 0) {
      const std::size_t keep = std::min<std::size_t>(tail_len_, kEdge - n);
      std::memmove(tail_, tail_ + tail_len_ - keep, keep);
      std::memcpy(tail_ + keep, p, n);
      tail_len_ = keep + n;
    }
    end_ += n;
  }
  std::uint64_t end() const { return end_; }
  void hashes(std::uint64_t& head, std::uint64_t& tail) const {
    const std::size_t n = static_cast<std::size_t>(std::min(end_, kEdge));
    head = hash64(std::string_view(head_, n));
    tail = end_ <= kEdge ? head : hash64(std::string_view(tail_ + tail_len_ - n, n));
  }

 private:
  char head_[kEdge];
  char tail_[kEdge];
  std::size_t head_len_ = 0, tail_len_ = 0;
  std::uint64_t end_ = 0;
};

}  // namespace

struct LogParser::Impl {
  od::parser parser;
  std::unique_ptr<char[]> buf;
  std::size_t cap = 0;  // usable bytes; kPad more are allocated

  // Per file.
  FileParse* out = nullptr;
  Tool kind = Tool::kUnknown;
  std::string_view rel;
  std::unordered_map<std::string, std::uint32_t> strings;
  std::unordered_map<Hash128, std::size_t, Hash128Hasher> claude_index;
  Edges edges;

  void ensure_capacity(std::size_t want) {
    if (cap >= want && buf) return;
    std::unique_ptr<char[]> bigger(new char[want + kPad]);
    if (buf) std::memcpy(bigger.get(), buf.get(), cap);
    std::memset(bigger.get() + want, 0, kPad);
    buf = std::move(bigger);
    cap = want;
  }

  std::uint32_t intern(std::string_view s) {
    if (s.empty()) return 0;
    auto it = strings.find(std::string(s));
    if (it != strings.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(out->strings.size());
    out->strings.emplace_back(s);
    strings.emplace(out->strings.back(), id);
    return id;
  }

  void add_claude(const RawRecord& r) {
    auto [it, inserted] = claude_index.try_emplace(r.id, out->records.size());
    if (inserted) {
      out->records.push_back(r);
      return;
    }
    // The same response written again (streamed rows, a copy).
    RawRecord& have = out->records[it->second];
    if (better(r, have)) have = r;
  }

  // The members of a Claude Code row that usage is read from.
  struct ClaudeRow {
    std::string_view type, msg_id, req_id, model, cwd, stamp;
    std::uint64_t usage[4] = {};  // input, output, cache creation, cache read
    bool has_usage = false;
  };

  error_code read_claude_message(od::value& mv, ClaudeRow& row) {
    od::json_type t;
    if (auto e = mv.type().get(t)) return e;
    if (t != od::json_type::object) return SUCCESS;
    od::object m;
    if (auto e = mv.get_object().get(m)) return e;
    for (auto mr : m) {
      od::field mf;
      if (auto e = std::move(mr).get(mf)) return e;
      const auto mk = mf.key();
      if (mk == "id") {
        if (auto e = read_string(mf.value(), row.msg_id)) return e;
      } else if (mk == "model") {
        if (auto e = read_string(mf.value(), row.model)) return e;
      } else if (mk == "usage") {
        od::value& uv = mf.value();
        if (auto e = uv.type().get(t)) return e;
        if (t != od::json_type::object) continue;
        od::object u;
        if (auto e = uv.get_object().get(u)) return e;
        row.has_usage = true;
        for (auto ur : u) {
          od::field uf;
          if (auto e = std::move(ur).get(uf)) return e;
          const auto uk = uf.key();
          int slot = -1;
          if (uk == "input_tokens") slot = 0;
          else if (uk == "output_tokens") slot = 1;
          else if (uk == "cache_creation_input_tokens") slot = 2;
          else if (uk == "cache_read_input_tokens") slot = 3;
          if (slot >= 0) {
            if (auto e = read_count(uf.value(), row.usage[slot])) return e;
          }
        }
      }
    }
    return SUCCESS;
  }

  // A row's members. Claude Code 2.1 also writes a sub-agent's assistant rows
  // whole into the session's "progress" rows (data.message); with
  // `sub_agent` given, such a row is read into it and `data_type` is set.
  error_code read_claude_row(od::object& obj, ClaudeRow& row, ClaudeRow* sub_agent, std::string_view* data_type) {
    for (auto fr : obj) {
      od::field f;
      if (auto e = std::move(fr).get(f)) return e;
      const auto k = f.key();
      if (k == "type") {
        if (auto e = read_string(f.value(), row.type)) return e;
      } else if (k == "message") {
        if (auto e = read_claude_message(f.value(), row)) return e;
      } else if (k == "requestId") {
        if (auto e = read_string(f.value(), row.req_id)) return e;
      } else if (k == "timestamp") {
        if (auto e = read_string(f.value(), row.stamp)) return e;
      } else if (k == "cwd") {
        if (auto e = read_string(f.value(), row.cwd)) return e;
      } else if (k == "data" && sub_agent) {
        od::value& dv = f.value();
        od::json_type t;
        if (auto e = dv.type().get(t)) return e;
        if (t != od::json_type::object) continue;
        od::object d;
        if (auto e = dv.get_object().get(d)) return e;
        for (auto dr : d) {
          od::field df;
          if (auto e = std::move(dr).get(df)) return e;
          const auto dk = df.key();
          if (dk == "type") {
            if (auto e = read_string(df.value(), *data_type)) return e;
          } else if (dk == "message") {
            od::value& sv = df.value();
            if (auto e = sv.type().get(t)) return e;
            if (t != od::json_type::object) continue;
            od::object so;
            if (auto e = sv.get_object().get(so)) return e;
            if (auto e = read_claude_row(so, *sub_agent, nullptr, nullptr)) return e;
          }
        }
      }
    }
    return SUCCESS;
  }

  LineKind claude_line(const char* p, std::size_t len, std::size_t capacity, std::uint64_t line_offset) {
    if (is_blank(p, len)) return LineKind::kEmpty;
    od::document doc;
    if (auto e = parser.iterate(p, len, capacity).get(doc)) return classify(e);
    od::object obj;
    if (auto e = doc.get_object().get(obj)) return classify(e);
    ClaudeRow row, sub;
    std::string_view data_type;
    if (auto e = read_claude_row(obj, row, &sub, &data_type)) return classify(e);
    if (!at_end(doc)) return LineKind::kMalformed;
    const ClaudeRow* use = nullptr;
    if (row.type == "assistant" && row.has_usage) {
      use = &row;
    } else if (row.type == "progress" && data_type == "agent_progress" && sub.type == "assistant" && sub.has_usage) {
      // The sub-agent's row carries no place and may carry no time of its own.
      if (sub.stamp.empty()) sub.stamp = row.stamp;
      if (sub.cwd.empty()) sub.cwd = row.cwd;
      use = &sub;
    }
    if (!use) return LineKind::kIgnored;
    const auto ts = parse_timestamp_ms(use->stamp);
    if (!ts) return LineKind::kMalformed;
    RawRecord r;
    r.ts_ms = *ts;
    r.input = use->usage[0];
    r.output = use->usage[1];
    r.cache_write = use->usage[2];
    r.cache_read = use->usage[3];
    if (r.total() == 0) return LineKind::kIgnored;
    if (!use->msg_id.empty()) {
      // The same key wherever the response is found: a session's progress
      // rows and the sub-agent's own file name the same responses.
      r.id = HashBuilder().add("claude").add(use->msg_id).add(use->req_id).hash128();
    } else {
      // No id: the row counts as it stands, named by where it is.
      r.id = HashBuilder().add("claude-row").add(rel).add(line_offset).add(std::string_view(p, len)).hash128();
    }
    r.model = intern(use->model);
    r.place = intern(use->cwd);
    add_claude(r);
    return LineKind::kRecord;
  }

  enum class CodexType { kOther, kMeta, kTurn, kEvent };

  LineKind codex_line(const char* p, std::size_t len, std::size_t capacity) {
    if (is_blank(p, len)) return LineKind::kEmpty;
    od::document doc;
    if (auto e = parser.iterate(p, len, capacity).get(doc)) return classify(e);
    od::object obj;
    if (auto e = doc.get_object().get(obj)) return classify(e);
    CodexType type = CodexType::kOther;
    std::optional<std::int64_t> ts;
    bool has_stamp = false;
    std::string_view payload;
    for (auto fr : obj) {
      od::field f;
      if (auto e = std::move(fr).get(f)) return classify(e);
      const auto k = f.key();
      if (k == "type") {
        std::string_view t;
        if (auto e = read_string(f.value(), t)) return classify(e);
        if (t == "session_meta") type = CodexType::kMeta;
        else if (t == "turn_context") type = CodexType::kTurn;
        else if (t == "event_msg") type = CodexType::kEvent;
        else type = CodexType::kOther;
      } else if (k == "timestamp") {
        std::string_view s;
        if (auto e = read_string(f.value(), s)) return classify(e);
        has_stamp = true;
        ts = parse_timestamp_ms(s);
      } else if (k == "payload") {
        od::value& v = f.value();
        od::json_type t;
        if (auto e = v.type().get(t)) return classify(e);
        if (t != od::json_type::object) continue;
        od::object po;
        if (auto e = v.get_object().get(po)) return classify(e);
        if (auto e = po.raw_json().get(payload)) return classify(e);
      }
    }
    if (!at_end(doc)) return LineKind::kMalformed;
    if (type == CodexType::kOther || payload.empty()) return LineKind::kIgnored;
    if (type == CodexType::kEvent && ::memmem(payload.data(), payload.size(), "\"token_count\"", 13) == nullptr)
      return LineKind::kIgnored;

    // The payload, parsed on its own now that the row's type is known.
    const std::size_t pcap = capacity - static_cast<std::size_t>(payload.data() - p);
    if (auto e = parser.iterate(payload.data(), payload.size(), pcap).get(doc)) return classify(e);
    if (auto e = doc.get_object().get(obj)) return classify(e);
    CodexState& st = out->codex;
    if (type == CodexType::kMeta) {
      std::string_view id, parent, cwd, remote;
      for (auto fr : obj) {
        od::field f;
        if (auto e = std::move(fr).get(f)) return classify(e);
        const auto k = f.key();
        if (k == "id") {
          if (auto e = read_string(f.value(), id)) return classify(e);
        } else if (k == "forked_from_id") {
          if (auto e = read_string(f.value(), parent)) return classify(e);
        } else if (k == "cwd") {
          if (auto e = read_string(f.value(), cwd)) return classify(e);
        } else if (k == "git") {
          od::value& v = f.value();
          od::json_type t;
          if (auto e = v.type().get(t)) return classify(e);
          if (t != od::json_type::object) continue;
          od::object g;
          if (auto e = v.get_object().get(g)) return classify(e);
          for (auto gr : g) {
            od::field gf;
            if (auto e = std::move(gr).get(gf)) return classify(e);
            if (gf.key() == "repository_url") {
              if (auto e = read_string(gf.value(), remote)) return classify(e);
            }
          }
        }
      }
      // A fork repeats its parent's session_meta after its own: only the first counts.
      if (!st.seen_meta) {
        st.seen_meta = true;
        if (!id.empty()) st.session_id = std::string(id);
        st.parent_id = std::string(parent);
        st.place = std::string(!remote.empty() ? remote : cwd);
      }
      return LineKind::kIgnored;
    }
    if (type == CodexType::kTurn) {
      std::string_view model, cwd;
      for (auto fr : obj) {
        od::field f;
        if (auto e = std::move(fr).get(f)) return classify(e);
        const auto k = f.key();
        if (k == "model") {
          if (auto e = read_string(f.value(), model)) return classify(e);
        } else if (k == "cwd") {
          if (auto e = read_string(f.value(), cwd)) return classify(e);
        }
      }
      if (!model.empty()) st.model = std::string(model);
      if (st.place.empty() && !cwd.empty()) st.place = std::string(cwd);
      return LineKind::kIgnored;
    }
    // event_msg
    bool token_count = false, has_info = false, has_total = false, has_last = false;
    std::array<std::uint64_t, 5> total{}, last{};
    RateLimits limits;
    for (auto fr : obj) {
      od::field f;
      if (auto e = std::move(fr).get(f)) return classify(e);
      const auto k = f.key();
      if (k == "type") {
        std::string_view t;
        if (auto e = read_string(f.value(), t)) return classify(e);
        token_count = t == "token_count";
      } else if (k == "info") {
        od::value& v = f.value();
        od::json_type t;
        if (auto e = v.type().get(t)) return classify(e);
        if (t != od::json_type::object) continue;
        od::object info;
        if (auto e = v.get_object().get(info)) return classify(e);
        has_info = true;
        for (auto ir : info) {
          od::field inf;
          if (auto e = std::move(ir).get(inf)) return classify(e);
          const auto ik = inf.key();
          if (ik == "total_token_usage") {
            if (auto e = read_codex_usage(inf.value(), total, has_total)) return classify(e);
          } else if (ik == "last_token_usage") {
            if (auto e = read_codex_usage(inf.value(), last, has_last)) return classify(e);
          }
        }
      } else if (k == "rate_limits" && ts) {
        od::value& v = f.value();
        od::json_type t;
        if (auto e = v.type().get(t)) return classify(e);
        if (t != od::json_type::object) continue;
        od::object rl;
        if (auto e = v.get_object().get(rl)) return classify(e);
        for (auto wr : rl) {
          od::field wf;
          if (auto e = std::move(wr).get(wf)) return classify(e);
          const auto wk = wf.key();
          if (wk == "primary") {
            if (auto e = read_limit_window(wf.value(), *ts, limits.primary)) return classify(e);
          } else if (wk == "secondary") {
            if (auto e = read_limit_window(wf.value(), *ts, limits.secondary)) return classify(e);
          }
        }
        limits.seen = limits.primary.present || limits.secondary.present;
        limits.observed_ms = *ts;
      }
    }
    if (!at_end(doc)) return LineKind::kMalformed;
    // Events without usage of their own (no info, or the same figures again)
    // still tell where the plan's limits stand.
    if (token_count) keep_latest(st.limits, limits);
    if (!token_count || !has_info || (!has_total && !has_last)) return LineKind::kIgnored;
    if (!has_stamp || !ts) return LineKind::kMalformed;
    // Codex writes the same cumulative figures again without new usage.
    if (has_total && st.has_prev && total == st.prev_total) return LineKind::kIgnored;
    if (!has_last) {
      for (std::size_t i = 0; i < 5; ++i)
        last[i] = st.has_prev && total[i] >= st.prev_total[i] ? total[i] - st.prev_total[i] : total[i];
    }
    if (has_total) {
      st.prev_total = total;
      st.has_prev = true;
    }
    HashBuilder fp;
    fp.add("codex-usage");
    for (auto v : total) fp.add(v);
    for (auto v : last) fp.add(v);
    RawRecord r;
    r.ts_ms = *ts;
    r.fingerprint = fp.hash64();
    const std::uint64_t cached = std::min(last[1], last[0]);
    r.input = last[0] - cached;
    r.cache_read = cached;
    r.output = last[2];
    r.reasoning = last[3];
    if (r.total() == 0) return LineKind::kIgnored;
    r.id = HashBuilder().add("codex").add(st.session_id).add(r.fingerprint).hash128();
    r.model = intern(st.model);
    r.place = intern(st.place);
    out->records.push_back(r);
    return LineKind::kRecord;
  }

  LineKind line(const char* p, std::size_t len, std::size_t capacity, std::uint64_t line_offset) {
    if (kind == Tool::kClaudeCode) return claude_line(p, len, capacity, line_offset);
    if (kind == Tool::kCodex) return codex_line(p, len, capacity);
    return LineKind::kIgnored;
  }

  void note_bad(LineKind k, std::uint64_t line_no) {
    if (k == LineKind::kMalformed) ++out->malformed;
    else if (k == LineKind::kNotUtf8) ++out->not_utf8;
    else return;
    if (out->first_bad_line == 0) out->first_bad_line = line_no;
  }
};

LogParser::LogParser() : impl_(std::make_unique<Impl>()) { impl_->ensure_capacity(kReadSize); }
LogParser::~LogParser() = default;

bool edge_hashes(int fd, std::uint64_t parsed, std::uint64_t& head, std::uint64_t& tail) {
  const std::uint64_t n = std::min(parsed, kEdge);
  char buf[kEdge];
  if (!read_at(fd, buf, n, 0)) return false;
  head = hash64(std::string_view(buf, n));
  if (!read_at(fd, buf, n, parsed - n)) return false;
  tail = hash64(std::string_view(buf, n));
  return true;
}

void LogParser::parse(int dir_fd, const std::string& rel, Tool kind, std::uint64_t offset, std::uint64_t lines_before,
                      const CodexState& state, std::string_view fallback_session, std::uint64_t until, FileParse& out) {
  Impl& m = *impl_;
  out.records.clear();
  out.strings.clear();
  out.codex = state;
  if (kind == Tool::kCodex && out.codex.session_id.empty()) out.codex.session_id = std::string(fallback_session);
  out.end_offset = offset;
  out.lines = lines_before;
  out.malformed = out.not_utf8 = 0;
  out.first_bad_line = 0;
  out.head_hash = out.tail_hash = 0;
  out.edges_ok = out.unreadable = false;
  out.error.clear();
  out.strings.emplace_back();
  m.out = &out;
  m.kind = kind;
  m.rel = rel;
  m.strings.clear();
  m.claude_index.clear();

  const brindlewick::UniqueFd file(::openat(dir_fd, rel.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = file.get();
  Edges& edges = m.edges;
  if (!file || (offset > 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)) {
    out.unreadable = true;
    out.error = brindlewick::os_error_text(errno);
    m.out = nullptr;
    return;
  }
  // A file cut short since it was found: its edges are looked at once more below.
  const bool edges_known = edges.start(fd, offset);
  // One read takes a short file whole: no hint is worth its call then.
  if (until < offset || until - offset > kReadSize) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::size_t have = 0;          // bytes held in the buffer
  std::uint64_t buf_pos = offset;  // file offset of buf[0]; every byte before it went through `edges`
  bool skipping = false;         // inside an over-long line, dropping bytes up to its end
  for (;;) {
    if (have == m.cap) {
      // No line end in a full buffer: grow it, or give up on this line.
      if (m.cap < kMaxLine) {
        m.ensure_capacity(std::min(m.cap * 2, kMaxLine));
      } else {
        skipping = true;
        edges.take(m.buf.get(), have);
        buf_pos += have;
        have = 0;
      }
    }
    // Up to the size the file was found with; what was added since is read next time.
    std::size_t want = m.cap - have;
    const std::uint64_t read_to = buf_pos + have;
    if (until >= read_to && until - read_to < want) want = static_cast<std::size_t>(until - read_to);
    const ssize_t n = want == 0 ? 0 : ::read(fd, m.buf.get() + have, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.unreadable = true;
      out.error = brindlewick::os_error_text(errno);
      break;
    }
    if (n == 0) {
      // End of file: a final line without its line feed counts once it is
      // whole JSON; otherwise it is probably still being written.
      if (have > 0 && !skipping) {
        const char* p = m.buf.get();
        const LineKind k = m.line(p, have, m.cap + kPad, buf_pos);
        if (k != LineKind::kMalformed && k != LineKind::kNotUtf8) {
          out.end_offset = buf_pos + have;
          ++out.lines;
          edges.take(p, have);
        }
      }
      break;
    }
    have += static_cast<std::size_t>(n);
    char* const base = m.buf.get();
    char* p = base;
    char* const end = base + have;
    for (;;) {
      char* nl = static_cast<char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (!nl) break;
      ++out.lines;
      const std::uint64_t line_offset = buf_pos + static_cast<std::uint64_t>(p - base);
      if (skipping) {
        skipping = false;
        m.note_bad(LineKind::kMalformed, out.lines);
      } else {
        const std::size_t len = static_cast<std::size_t>(nl - p);
        const std::size_t capacity = static_cast<std::size_t>(base + m.cap + kPad - p);
        m.note_bad(m.line(p, len, capacity, line_offset), out.lines);
      }
      p = nl + 1;
      out.end_offset = buf_pos + static_cast<std::uint64_t>(p - base);
    }
    const std::size_t consumed = static_cast<std::size_t>(p - base);
    if (skipping) {
      edges.take(base, have);
      buf_pos += have;
      have = 0;
    } else if (consumed > 0) {
      edges.take(base, consumed);
      std::memmove(base, p, have - consumed);
      have -= consumed;
      buf_pos += consumed;
    }
  }
  if (!out.unreadable) {
    // The edges end where the read ended, but for an over-long line the file
    // ended in (or a file cut short): then they are read again.
    if (edges_known && edges.end() == out.end_offset) {
      edges.hashes(out.head_hash, out.tail_hash);
      out.edges_ok = true;
    } else {
      out.edges_ok = edge_hashes(fd, out.end_offset, out.head_hash, out.tail_hash);
    }
  }
  if (m.cap > 4 * kReadSize) {
    m.buf.reset();
    m.cap = 0;
    m.ensure_capacity(kReadSize);
  }
  m.out = nullptr;
}

}  // namespace varnel
