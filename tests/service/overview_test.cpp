// The dashboard's figures, asked of the real server: days in the asked zone
// (clock changes and half-hour offsets included), one machine, one day,
// ordering and costs. Expectations are worked out record by record with the
// zone database directly, not with the service's own day arithmetic.
#include <date/tz.h>
#include <gtest/gtest.h>

#include <map>

#include "harness.h"

namespace brindlewick::service::testing {
namespace {

// The price that expect() applies to the priced model. It is written out here so that the
// expectation does not come from the service's own table.
constexpr double kSonnetInput = 3.0;  // USD per million input tokens

// The millisecond time point makes %T print three decimals, so 0 becomes 1970-01-01T00:00:00.000Z.
std::string iso(std::int64_t ms) {
  return date::format("%FT%TZ", date::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms)));
}

// Converts to the zone's wall clock first and only then cuts to the day. For example,
// 2026-11-10T03:30Z in America/New_York is 22:30 on the 9th, so the result is 2026-11-09. The
// fixed year-month-day form lets expect() compare days as strings in date order. An unknown zone
// name makes make_zoned throw.
std::string local_day(const std::string& zone, std::int64_t ms) {
  const auto zoned = date::make_zoned(zone, date::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms)));
  return date::format("%F", date::floor<date::days>(zoned.get_local_time()));
}

// One made-up usage record, kept apart from its uploaded form so that upload() and expect() work
// from the same source.
struct Generated {
  std::int64_t ts;
  std::string collector;
  std::string model;
  std::string repo;
  std::uint64_t tokens;
};

// Records every 37 minutes over the 33 days before `now`, spread over two
// machines, a priced and an unpriced model and three repositories.
std::vector<Generated> generate(std::int64_t now) {
  std::vector<Generated> out;
  int i = 0;
  // 33 days of 1440 minutes in steps of 37 give 1285 records. That reaches past the 30 days asked
  // for, so the service has to leave some out. As 37 shares no factor with 60, the records drift
  // through every minute of the hour and fall close to both sides of half-hour and quarter-hour
  // day boundaries.
  for (std::int64_t t = now - 33LL * 86'400'000; t <= now; t += 37 * 60'000, ++i) {
    // The divisors 3, 4 and 5 share no factors, so every combination of machine, model and
    // repository occurs. Every third record goes to the desk, which makes the laptop the larger
    // machine. Token counts lie between 1000 and 1996: for i = 1, 7919 % 997 is 940, giving 1940.
    // Uneven counts make a record put on the wrong day show up in the sums.
    out.push_back(Generated{t, i % 3 == 0 ? "c_desk" : "c_laptop",
                            i % 4 == 0 ? "mystery-model" : "claude-sonnet-4-5-20250929",
                            i % 5 == 0 ? "" : (i % 2 ? "github.com/acme/api" : "github.com/acme/web"),
                            static_cast<std::uint64_t>(1000 + (i * 7919) % 997)});
  }
  return out;
}

// Returns void because the ASSERT macros need that. A failed one leaves only this helper; the
// failure is recorded and the calling test goes on.
void upload(Harness& h, const std::string& token, const std::vector<Generated>& records) {
  std::map<std::string, Json> by_collector;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& g = records[i];
    auto& list = by_collector[g.collector];
    // A new map entry starts as a null value and is made an array before the first push.
    if (list.is_null()) list = Json::array();
    // The id comes from the index in the whole list, so it stays unique across machines and parts.
    list.push_back(record("r" + std::to_string(i), iso(g.ts), g.model, g.repo, g.tokens));
  }
  for (const auto& [collector, list] : by_collector)
    for (std::size_t start = 0; start < list.size(); start += 500) {
      // At most 500 records go into one request. With the generated set the desk's 429 fit in one,
      // while the laptop's 856 go as 500 and 356. Parts of a machine carry the same collector id,
      // so the service has to add them up.
      Json part(list.begin() + static_cast<long>(start),
                list.begin() + static_cast<long>(std::min(list.size(), start + 500)));
      auto r = h.ingest(token, batch(collector, collector == "c_desk" ? "desk" : "laptop", part));
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200) << r->body;
    }
}

// tokens and cost are keyed by local day and cover the whole window. The other three maps hold the
// row totals, which a chosen day narrows further.
struct Expected {
  std::map<std::string, std::uint64_t> tokens;
  std::map<std::string, double> cost;
  std::map<std::string, std::uint64_t> by_collector, by_repo, by_model;
};

// Works out what the service should answer by going through the records one at a time. Both bounds
// are inclusive. `only` limits everything to one machine, whereas `day` limits the rows alone.
Expected expect(const std::vector<Generated>& records, const std::string& zone, const std::string& first_day,
                const std::string& last_day, const std::optional<std::string>& only = {},
                const std::optional<std::string>& day = {}) {
  Expected e;
  for (const auto& g : records) {
    if (only && g.collector != *only) continue;
    const std::string d = local_day(zone, g.ts);
    if (d < first_day || d > last_day) continue;
    // Added before the day filter below, because the series keeps all its days even when one day
    // is picked. Moving that filter up would empty the expected series.
    e.tokens[d] += g.tokens;
    // 1940 tokens at 3.0 per million come to 0.00582. The unpriced model adds 0 but still creates
    // the day's entry.
    e.cost[d] += g.model == "mystery-model" ? 0 : g.tokens * kSonnetInput / 1e6;
    if (day && d != *day) continue;
    e.by_collector[g.collector] += g.tokens;
    // Records without a repository count towards days, machines and models but form no repository
    // row.
    if (!g.repo.empty()) e.by_repo[g.repo] += g.tokens;
    // The dated model id is expected back under its short form, claude-sonnet-4-5.
    e.by_model[g.model == "mystery-model" ? g.model : "claude-sonnet-4-5"] += g.tokens;
  }
  return e;
}

struct ZoneCase {
  const char* zone;
  const char* now;
  const char* short_day;  // a day of the window that is not 24 hours long, or ""
};

// The parameter is the storage engine, so each test below has to give the same figures on every
// one.
class Overview : public ::testing::TestWithParam<Engine> {};

TEST_P(Overview, DaysFollowTheAskedZone) {
  const ZoneCase cases[] = {
      {"Europe/Berlin", "2026-04-10T12:00:00.000Z", "2026-03-29"},      // 23 hours
      {"America/New_York", "2026-11-10T03:30:00.000Z", "2026-11-01"},   // 25 hours; today starts late in UTC
      {"Asia/Kolkata", "2026-12-15T20:00:00.000Z", ""},                 // +5:30: boundaries inside hours
      {"Asia/Kathmandu", "2026-12-15T20:00:00.000Z", ""},               // +5:45: at a quarter hour
      {"Australia/Lord_Howe", "2026-10-20T00:00:00.000Z", "2026-10-04"}, // half-hour clock change
      {"America/St_Johns", "2026-03-20T12:00:00.000Z", "2026-03-08"},    // -3:30 with a clock change
      {"UTC", "2026-12-15T23:59:59.000Z", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    // A new service for each zone, with its clock set to the case's moment, so no records carry
    // over from one case to the next.
    Harness h(ms_of(c.now), {}, GetParam());
    h.add_user("ada");
    const auto records = generate(h.now);
    upload(h, h.upload_token("ada"), records);
    const std::string token = h.access_token("ada");

    const Json v = h.query(token, "dashboard:overview", {{"range", "30D"}, {"timezone", c.zone}});
    const Json& series = v["series"];
    // Stops here on a wrong count, since the following lines take the first and last entry.
    ASSERT_EQ(series.size(), 30u);
    const std::string today = local_day(c.zone, h.now);
    EXPECT_EQ(series.back()["day"], today);
    // The start of the window is read from the answer. It is pinned down by the checks on the
    // count of 30 and on the last day being today in the zone.
    const std::string first = series.front()["day"];
    const Expected e = expect(records, c.zone, first, today);
    std::uint64_t total = 0;
    double cost = 0;
    for (const auto& entry : series) {
      const std::string d = entry["day"];
      // A day without records must still be present in the series, with 0 tokens.
      EXPECT_EQ(entry["tokens"].get<std::uint64_t>(), e.tokens.count(d) ? e.tokens.at(d) : 0) << d;
      EXPECT_NEAR(entry["cost"].get<double>(), e.cost.count(d) ? e.cost.at(d) : 0, 1e-5) << d;
      total += entry["tokens"].get<std::uint64_t>();
      cost += entry["cost"].get<double>();
    }
    // An empty short_day starts with the terminating zero and skips this check. For the other
    // cases it makes sure that the clock change really lies among the expected days.
    if (*c.short_day) {
      EXPECT_TRUE(e.tokens.count(c.short_day)) << "the window holds the clock change";
    }
    EXPECT_EQ(v["totals"]["tokens"].get<std::uint64_t>(), total);
    EXPECT_NEAR(v["totals"]["cost"].get<double>(), cost, 1e-4);

    // Rows cover the same 30 days, largest first.
    ASSERT_EQ(v["logs"].size(), 2u);
    EXPECT_EQ(v["logs"][0]["id"], "c_laptop");
    EXPECT_EQ(v["logs"][0]["name"], "laptop");
    EXPECT_EQ(v["logs"][0]["tool"], "claude_code");
    EXPECT_EQ(v["logs"][0]["tokens"].get<std::uint64_t>(), e.by_collector.at("c_laptop"));
    EXPECT_EQ(v["logs"][1]["tokens"].get<std::uint64_t>(), e.by_collector.at("c_desk"));
    // The generator uses two repositories and an empty name, and the empty one must not appear as
    // a row.
    ASSERT_EQ(v["repos"].size(), 2u);
    for (const auto& r : v["repos"]) EXPECT_EQ(r["tokens"].get<std::uint64_t>(), e.by_repo.at(r["repository"]));
    EXPECT_GE(v["repos"][0]["tokens"], v["repos"][1]["tokens"]);
    ASSERT_EQ(v["models"].size(), 2u);
    EXPECT_EQ(v["models"][0]["model"], "claude-sonnet-4-5");
    EXPECT_EQ(v["models"][0]["pretty"], "Claude Sonnet 4.5");
    EXPECT_EQ(v["models"][0]["tokens"].get<std::uint64_t>(), e.by_model.at("claude-sonnet-4-5"));
    // An unpriced model costs nothing and keeps its id as its name.
    EXPECT_EQ(v["models"][1]["model"], "mystery-model");
    EXPECT_EQ(v["models"][1]["pretty"], "mystery-model");
    EXPECT_EQ(v["unpricedModels"], Json::array({"mystery-model"}));

    // One day, one machine, and both: the rows narrow, the series stays 30 days.
    const std::string day = *c.short_day ? c.short_day : series[20]["day"].get<std::string>();
    // An empty log stands for all machines. The chosen day is the clock-change day where the zone
    // has one, so the narrowed figures are also tested on a day of unusual length.
    for (const auto& [log, on_day] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {std::nullopt, true}, {"c_desk", false}, {"c_desk", true}}) {
      SCOPED_TRACE((log ? *log : "all") + (on_day ? " on " + day : ""));
      Json args{{"range", "30D"}, {"timezone", c.zone}};
      if (log) args["logId"] = *log;
      if (on_day) args["day"] = day;
      const Json n = h.query(token, "dashboard:overview", args);
      const Expected ne = expect(records, c.zone, first, today, log, on_day ? std::optional(day) : std::nullopt);
      std::uint64_t rows = 0;
      for (const auto& l : n["logs"]) rows += l["tokens"].get<std::uint64_t>();
      std::uint64_t want = 0;
      for (const auto& [_, t] : ne.by_collector) want += t;
      EXPECT_EQ(rows, want);
      // With a day picked, the total is that day's entry, already limited to the machine;
      // otherwise it is the sum over the window. It therefore agrees with the rows in both cases.
      EXPECT_EQ(n["totals"]["tokens"].get<std::uint64_t>(), on_day ? ne.tokens.at(day) : want);
      // at() throws for a repository that was not expected, so a stray row fails the test as well.
      for (const auto& r : n["repos"]) EXPECT_EQ(r["tokens"].get<std::uint64_t>(), ne.by_repo.at(r["repository"]));
      for (const auto& m : n["models"]) EXPECT_EQ(m["tokens"].get<std::uint64_t>(), ne.by_model.at(m["model"]));
      ASSERT_EQ(n["series"].size(), 30u);
      // The machine filter narrows the series but the day filter does not: all 30 entries are
      // still compared.
      for (const auto& entry : n["series"]) {
        const std::string d = entry["day"];
        EXPECT_EQ(entry["tokens"].get<std::uint64_t>(), ne.tokens.count(d) ? ne.tokens.at(d) : 0) << d;
      }
    }
  }
}

TEST_P(Overview, OrderingUnknownMachinesAndArguments) {
  Harness h(ms_of("2026-12-15T12:00:00.000Z"), {}, GetParam());
  h.add_user("ada");
  h.add_user("bob");
  const std::string upload = h.upload_token("ada");
  // Equal figures: ordered by name, so the list never flickers.
  auto r = h.ingest(
      upload,
      batch("c_1", "zeta",
            Json::array({record("a", "2026-12-15T08:00:00.000Z", "gpt-5-codex", "github.com/b", 500, 0, 0, 0)})));
  ASSERT_EQ(r->status, 200);
  // This machine has the later id and arrives second, yet its name and repository sort first.
  // Ordering by id or arrival would therefore give the opposite of what is checked below. Both
  // records have the id "a" and both must count, as they belong to different collectors.
  r = h.ingest(upload, batch("c_2", "alpha",
                             Json::array({record("a", "2026-12-15T09:00:00.000Z", "gpt-5-codex", "github.com/a", 500)}),
                             "codex"));
  ASSERT_EQ(r->status, 200);
  const std::string token = h.access_token("ada");
  const Json v = h.query(token, "dashboard:overview", {{"range", "30D"}, {"timezone", "UTC"}});
  ASSERT_EQ(v["logs"].size(), 2u);
  EXPECT_EQ(v["logs"][0]["name"], "alpha");
  EXPECT_EQ(v["repos"][0]["repository"], "github.com/a");
  EXPECT_EQ(v["models"][0]["pretty"], "GPT-5 Codex");
  EXPECT_EQ(v["unpricedModels"], Json::array());
  // Two records of 500 tokens at 1.25 per million make 0.00125. Had the second replaced the first,
  // the figure would be half that.
  EXPECT_NEAR(v["series"].back()["cost"].get<double>(), 1000 * 1.25 / 1e6, 1e-9);

  // Another account's collector id shows nothing, and nothing of bob's is ada's.
  const Json other = h.query(token, "dashboard:overview", {{"range", "30D"}, {"timezone", "UTC"}, {"logId", "c_x"}});
  // An unknown machine id gives an ordinary answer with zero figures and not an error.
  EXPECT_EQ(other["totals"]["tokens"], 0);
  EXPECT_TRUE(other["logs"].empty());
  const Json bobs = h.query(h.access_token("bob"), "dashboard:overview", {{"range", "30D"}, {"timezone", "UTC"}});
  EXPECT_EQ(bobs["totals"]["tokens"], 0);

  // Without a zone the days are the account's, else UTC's.
  EXPECT_EQ(h.query(token, "dashboard:overview", {{"range", "30D"}})["series"].back()["day"], "2026-12-15");
  ASSERT_EQ(
      h.call("mutation", token, Json{{"path", "users:setTimezone"}, {"args", {{"timezone", "Pacific/Kiritimati"}}}})
          ->status,
      200);
  // Pacific/Kiritimati is 14 hours ahead of UTC, so noon on the 15th is already 02:00 on the 16th
  // there. The query itself is unchanged, so the new date comes from the stored setting.
  EXPECT_EQ(h.query(token, "dashboard:overview", {{"range", "30D"}})["series"].back()["day"], "2026-12-16");

  // Arguments the function does not take are refused with the reason.
  struct Case {
    Json args;
    const char* says;
  };
  // The rows cover unknown values, wrong types, a well-formed date that does not exist (30
  // February) and an extra argument. `says` needs to be only a part of the message.
  const Case cases[] = {
      {{{"range", "30D"}, {"timezone", "Mars/Olympus"}}, "unknown timezone Mars/Olympus"},
      {{{"range", "12D"}, {"timezone", "UTC"}}, "range must be \"7D\", \"30D\", \"90D\" or \"all\""},
      {{{"range", 30}, {"timezone", "UTC"}}, "`range` must be a string"},
      {{{"range", "30D"}, {"timezone", "UTC"}, {"day", "2026-02-30"}}, "day must be a date"},
      {{{"range", "30D"}, {"timezone", "UTC"}, {"limit", "5"}}, "takes no argument `limit`"},
      {{{"range", "30D"}, {"timezone", 5}}, "`timezone` must be a string"},
  };
  for (const auto& c : cases) {
    auto a = h.call("query", token, Json{{"path", "dashboard:overview"}, {"args", c.args}, {"format", "json"}});
    ASSERT_TRUE(a);
    // The refusal comes as status 560 with the reason in errorMessage, so the status alone would
    // not tell one case from another.
    EXPECT_EQ(a->status, 560) << c.args;
    EXPECT_NE(Json::parse(a->body)["errorMessage"].get<std::string>().find(c.says), std::string::npos) << a->body;
  }
}

// The models of the rows that have no price, sorted as stored, narrowed
// with the rows to one machine and one day.
TEST_P(Overview, UnpricedModelsFollowTheRows) {
  Harness h(ms_of("2026-12-15T12:00:00.000Z"), {}, GetParam());
  h.add_user("ada");
  const std::string upload = h.upload_token("ada");
  // gpt-5 has a price and must stay out of the list. The two unpriced models fall on different
  // days, so the day filter can separate them, and the capitals in Alpha-Model must survive.
  auto r = h.ingest(upload, batch("c_1", "laptop",
                                  Json::array({record("a", "2026-12-15T08:00:00.000Z", "gpt-5", "repo", 100),
                                               record("b", "2026-12-15T09:00:00.000Z", "zeta-model", "repo", 20),
                                               record("c", "2026-12-14T09:00:00.000Z", "Alpha-Model", "repo", 10)})));
  ASSERT_EQ(r->status, 200) << r->body;
  r = h.ingest(upload,
               batch("c_2", "desk",
                     Json::array({record("a", "2026-12-15T08:00:00.000Z", "claude-sonnet-4-5-20250929", "repo", 1)})));
  ASSERT_EQ(r->status, 200) << r->body;
  const std::string token = h.access_token("ada");
  struct Case {
    Json args;
    Json unpriced;
  };
  // Braces build different values here: a list of name and value pairs becomes an object, a list
  // of plain strings an array. An empty result is written Json::array(), because bare braces would
  // give null and not compare equal.
  const Case cases[] = {
      {{}, {"Alpha-Model", "zeta-model"}},       {{{"logId", "c_2"}}, Json::array()},
      {{{"day", "2026-12-15"}}, {"zeta-model"}}, {{{"logId", "c_1"}, {"day", "2026-12-14"}}, {"Alpha-Model"}},
      {{{"day", "2026-12-13"}}, Json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // The cases are const, so the common arguments go into a copy. In the first case that copy is
    // null and becomes an object on the first assignment.
    Json args = c.args;
    args["range"] = "30D";
    args["timezone"] = "UTC";
    const Json v = h.query(token, "dashboard:overview", args);
    EXPECT_EQ(v["unpricedModels"], c.unpriced);
  }
}

// Runs every Overview test once for each engine, with engine_name supplying the suffix that tells
// the runs apart in the output.
INSTANTIATE_TEST_SUITE_P(Engines, Overview, ::testing::Values(Engine::kSqlite, Engine::kPostgres), engine_name);

}  // namespace
}  // namespace brindlewick::service::testing
