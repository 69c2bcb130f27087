#include "core/ingest.h"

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

}  // namespace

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
