#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/store.h"
#include "core/zone.h"

namespace brindlewick::service {

// The days a dashboard range covers: "7D", "30D", "90D" ending today, or
// "all" from the first day with usage. nullopt: no such range.
struct DayRange {
  int days = 0;
  bool since_first = false;
};
std::optional<DayRange> parse_range(std::string_view range);

inline constexpr const char* kExportHeader =
    "day,machine,source,tool,model,repository,input,output,cacheWrite,cacheRead,reasoning,tokens,cost\r\n";

// A user's usage as CSV, one row per day, machine, source, model and
// repository, oldest day first, made one day at a time so that a range of
// any length holds one day's rows in memory. Its `tokens` are the
// overview's: input, output and both cache kinds.
class UsageExport {
 public:
  static Result<UsageExport> open(Store& store, std::int64_t user_id, const std::string& timezone, DayRange range,
                                  std::int64_t now_ms);

  // Appends the header, then one day's rows a call; false once every day is out.
  Result<bool> next(std::string& out);

 private:
  UsageExport(Store& store, std::int64_t user_id, ZoneDays zone) : store_(&store), user_id_(user_id), zone_(zone) {}

  Store* store_;
  std::int64_t user_id_;
  ZoneDays zone_;
  DayNumber day_ = 0, last_ = -1;
  bool header_sent_ = false;
  std::unordered_map<std::int64_t, CollectorInfo> collectors_;
};

// One CSV field: quoted when it holds a comma, a quote or a line break, and
// led by an apostrophe when a spreadsheet would take it for a formula.
std::string csv_field(std::string_view text);

}  // namespace brindlewick::service
