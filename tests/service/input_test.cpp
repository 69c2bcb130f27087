// What the service takes from outside before it keeps or shows it: nesting
// the parser's tree cannot bear, bytes that one engine keeps and the other
// cuts, sums past the page's exact range, uploads from the wrong source,
// echoed input of any length, and who may read the database's files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "base/json.h"
#include "base/text.h"
#include "core/admin.h"
#include "core/functions.h"
#include "core/ingest.h"
#include "core/pg_db.h"
#include "harness.h"

namespace brindlewick::service::testing {
namespace {

using namespace std::string_literals;

TEST(InputText, ControlCharactersNulAndBrokenUtf8AreNamed) {
  struct Case {
    std::string text;
    std::optional<std::string> fault;
    std::string shown;  // escape_controls
  };
  const Case cases[] = {
      {"Claude Code", std::nullopt, "Claude Code"},
      {"gpt-5 ü 中文 🚀", std::nullopt, "gpt-5 ü 中文 🚀"},
      {"", std::nullopt, ""},
      {"ada\0anything"s, "a NUL byte", "ada\\x00anything"},
      {"tab\there", "a control character", "tab\\x09here"},
      {"line\nbreak", "a control character", "line\\x0Abreak"},
      {"\x1b[2Jwiped", "a control character", "\\x1B[2Jwiped"},
      {"del\x7f", "a control character", "del\\x7F"},
      {"c1 \xc2\x9b", "a control character", "c1 \\xC2\\x9B"},
      {"nbsp\xc2\xa0ok", std::nullopt, "nbsp\xc2\xa0ok"},
      {"cut \xe4\xb8", "bytes that are not UTF-8", "cut \\xE4\\xB8"},
      {"\xff", "bytes that are not UTF-8", "\\xFF"},
      {"overlong \xc0\xaf", "bytes that are not UTF-8", "overlong \\xC0\\xAF"},
      {"\x01 then \0"s, "a NUL byte", "\\x01 then \\x00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(text_fault(c.text), c.fault);
    EXPECT_EQ(escape_controls(c.text), c.shown);
  }
  EXPECT_EQ(text_fault("collector.id", "a\0b"s), "collector.id holds a NUL byte");
}

TEST(InputText, QuotedInputIsCutAtSixtyFourCharacters) {
  EXPECT_EQ(quote_input("Asia/Tokyo"), "Asia/Tokyo");
  EXPECT_EQ(quote_input(std::string(64, 'x')), std::string(64, 'x'));
  EXPECT_EQ(quote_input(std::string(1 << 20, 'x')), std::string(64, 'x') + "…");
  // Cut between characters, never inside one.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "中";
  std::string first;
  for (int i = 0; i < 64; ++i) first += "中";
  EXPECT_EQ(quote_input(wide), first + "…");
  EXPECT_EQ(quote_input("a\x1b" + std::string(100, 'b')), "a\\x1B" + std::string(62, 'b') + "…");
}

}  // namespace
}  // namespace brindlewick::service::testing
