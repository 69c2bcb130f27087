#include "core/ingest.h"

#include <date/date.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace brindlewick::service {
namespace {

using Json = nlohmann::json;

// JSON numbers reach the page as doubles: above 2^53 they would lose digits.
constexpr std::uint64_t kMaxCount = 1ull << 53;

struct Bad {
  std::string text;
};

const Json& member(const Json& object, const char* name, const std::string& where) {
  auto it = object.find(name);
  if (it == object.end()) throw Bad{where + name + " is missing"};
  return *it;
}

std::string text(const Json& object, const char* name, const std::string& where, std::size_t max, bool may_be_empty) {
  const Json& v = member(object, name, where);
  if (!v.is_string()) throw Bad{where + name + " must be a string"};
  std::string s = v.get<std::string>();
  if (s.size() > max) throw Bad{where + name + " is longer than " + std::to_string(max) + " bytes"};
  if (auto fault = text_fault(where + name, s)) throw Bad{*fault};
  if (!may_be_empty && s.empty()) throw Bad{where + name + " is empty"};
  return s;
}

std::uint64_t count(const Json& object, const char* name, const std::string& where) {
  auto it = object.find(name);
  if (it == object.end()) return 0;  // a figure the collector had nothing for
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > kMaxCount)
    throw Bad{where + name + " must be a whole number from 0 to 2^53"};
  return it->get<std::uint64_t>();
}

int digits(std::string_view t, std::size_t from, std::size_t n, bool& ok) {
  int v = 0;
  for (std::size_t i = from; i < from + n; ++i) {
    if (i >= t.size() || t[i] < '0' || t[i] > '9') {
      ok = false;
      return 0;
    }
    v = v * 10 + (t[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<std::int64_t> parse_timestamp_ms(std::string_view t) {
  bool ok =
      t.size() >= 20 && t[4] == '-' && t[7] == '-' && (t[10] == 'T' || t[10] == 't') && t[13] == ':' && t[16] == ':';
  if (!ok) return std::nullopt;
  const int y = digits(t, 0, 4, ok), mo = digits(t, 5, 2, ok), d = digits(t, 8, 2, ok);
  const int h = digits(t, 11, 2, ok), mi = digits(t, 14, 2, ok), s = digits(t, 17, 2, ok);
  if (!ok || h > 23 || mi > 59 || s > 59) return std::nullopt;
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  std::size_t i = 19;
  std::int64_t frac_ms = 0;
  if (i < t.size() && t[i] == '.') {
    std::size_t n = 0;
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++n)
      if (n < 3) frac_ms = frac_ms * 10 + (t[i] - '0');
    if (n == 0) return std::nullopt;
    for (; n < 3; ++n) frac_ms *= 10;
  }
  std::int64_t offset_min = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i + 6 == t.size() && (t[i] == '+' || t[i] == '-') && t[i + 3] == ':') {
    const int oh = digits(t, i + 1, 2, ok), om = digits(t, i + 4, 2, ok);
    if (!ok || oh > 23 || om > 59) return std::nullopt;
    offset_min = (t[i] == '-' ? -1 : 1) * (oh * 60 + om);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  const std::int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  return ((days * 24 + h) * 60 + mi - offset_min) * 60'000 + s * 1000 + frac_ms;
}

std::optional<std::string> source_mismatch(const UploadTokenRow& token, const Batch& batch) {
  const std::string& sent = batch.collector.source;
  if (sent == token.source) return std::nullopt;
  // Quoted for a shell when it is more than one plain word.
  std::string argument = quote_input(sent);
  if (argument.empty() ||
      argument.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") !=
          std::string::npos) {
    std::string quoted = "'";
    for (char c : argument) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    argument = quoted + "'";
  }
  return "this upload token is for " + quote_input(token.source) + "; this batch is from " + quote_input(sent) +
         ": make a token with --source " + argument + " for it (brindlewick-service token add " +
         quote_input(token.user_name) + " --source " + argument + ")";
}

void price_record(UsageRecord& r, const PriceTable& prices) {
  r.cost = prices.cost(r.model, TokenCounts{r.input, r.output, r.cache_write, r.cache_read});
  r.model = prices.name_of(r.model).first;
}

std::expected<Batch, BatchFailure> parse_batch(std::string_view body, const PriceTable& prices) {
  // Checked before the parser builds a tree that recursive code could not bear.
  if (!json_nesting_within(body))
    return std::unexpected(BatchFailure{BatchError::kMalformed, "the body is nested deeper than 64 levels"});
  const Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return std::unexpected(BatchFailure{BatchError::kMalformed, "the body is not a JSON object"});
  try {
    Batch batch;
    const Json& c = member(doc, "collector", "");
    if (!c.is_object()) throw Bad{"collector must be an object"};
    batch.collector.id = text(c, "id", "collector.", 128, false);
    batch.collector.machine = text(c, "machine", "collector.", 256, true);
    batch.collector.tool = text(c, "tool", "collector.", 64, true);
    batch.collector.source = text(c, "source", "collector.", 256, true);

    const Json& records = member(doc, "records", "");
    if (!records.is_array()) throw Bad{"records must be an array"};
    if (records.size() > kMaxBatchRecords)
      return std::unexpected(
          BatchFailure{BatchError::kTooLarge, "a batch holds at most " + std::to_string(kMaxBatchRecords) +
                                                  " records; this one has " + std::to_string(records.size())});
    batch.records.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      const std::string where = "records[" + std::to_string(i) + "].";
      const Json& j = records[i];
      if (!j.is_object()) throw Bad{"records[" + std::to_string(i) + "] must be an object"};
      UsageRecord r;
      r.id = text(j, "id", where, 128, false);
      const std::string ts = text(j, "ts", where, 64, false);
      const auto when = parse_timestamp_ms(ts);
      if (!when || *when < 0) throw Bad{where + "ts is not a timestamp such as 2025-12-15T10:00:00.000Z"};
      r.ts_ms = *when;
      r.model = text(j, "model", where, 256, true);
      if (r.model.empty()) r.model = "unknown";
      r.repository = j.contains("repository") ? text(j, "repository", where, 1024, true) : std::string();
      r.input = count(j, "input", where);
      r.output = count(j, "output", where);
      r.cache_write = count(j, "cacheWrite", where);
      r.cache_read = count(j, "cacheRead", where);
      r.reasoning = count(j, "reasoning", where);
      if (r.tokens() > kMaxCount) throw Bad{where + "the figures add up to more than 2^53"};
      price_record(r, prices);
      batch.records.push_back(std::move(r));
    }
    return batch;
  } catch (const Bad& bad) {
    return std::unexpected(BatchFailure{BatchError::kMalformed, bad.text});
  }
}

}  // namespace brindlewick::service
