#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "fixtures.h"
#include "support/temp_home.h"
#include "varnel/logs/config.h"
#include "varnel/logs/reader.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// Each assistant in the table reads its sample logs, found where its source
// would look, to the figures written beside them: what a new reader must
// show before it counts anyone's usage. Each folder's README works the
// figures out by hand.
TEST(Assistants, ReadTheirSampleLogs) {
  ASSERT_FALSE(assistants().empty());
  for (const Assistant* a : assistants()) {
    const std::string tool(a->tool);
    SCOPED_TRACE(tool);
    const fs::path dir = fs::path(VARNEL_FIXTURES) / tool;
    std::ifstream in(dir / "expected.json");
    ASSERT_TRUE(in) << "no sample logs in " << dir;
    std::stringstream text;
    text << in.rdbuf();
    const auto want = nlohmann::json::parse(text.str());

    EXPECT_EQ(tool_from_name(tool), a->kind);
    // A database is kept as the SQL that makes it, <name>.sql for <name>.db,
    // and made in a copy of the folder, never beside the sources.
    fs::path root = dir;
    std::optional<brindlewick::testing::TempHome> copy;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() != ".sql") continue;
      if (!copy) {
        copy.emplace();
        root = copy->path() / tool;
        fs::copy(dir, root, fs::copy_options::recursive);
      }
      fs::remove(root / e.path().filename());
      fs::path db = root / e.path().filename();
      db.replace_extension(".db");
      testing::run_sql(db, brindlewick::testing::read_file(e.path()));
    }
    Source s;
    s.name = a->name;
    s.tool = tool;
    s.kind = a->kind;
    s.dir = root.string();
    s.root = root;
    const testing::Scan got = testing::scan(s);
    EXPECT_EQ(got.report.files, want["files"].get<std::uint64_t>());
    EXPECT_EQ(got.records.size(), want["records"].get<std::size_t>());
    EXPECT_EQ(got.tokens(), want["tokens"].get<std::uint64_t>());
    EXPECT_EQ(got.diag.malformed_lines, want["malformedLines"].get<std::uint64_t>());
    const Tokens t = got.components();
    const std::pair<const char*, std::uint64_t> parts[] = {{"input", t.input},
                                                           {"output", t.output},
                                                           {"cacheWrite", t.cache_write},
                                                           {"cacheWrite1h", t.cache_write_1h},
                                                           {"cacheRead", t.cache_read},
                                                           {"reasoning", t.reasoning},
                                                           {"webSearches", t.web_searches}};
    for (const auto& [key, value] : parts) EXPECT_EQ(value, want.at(key).get<std::uint64_t>()) << key;
  }
}

}  // namespace
}  // namespace varnel
