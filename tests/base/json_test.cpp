#include "base/json.h"

#include <gtest/gtest.h>

#include <memory>

namespace brindlewick {
namespace {

using namespace std::string_literals;

TEST(StrictJson, RefusesWhatAPlainParseWouldMisread) {
  struct Case {
    std::string input, error;
  };
  const Case cases[] = {
      // The parser takes a NUL for the end of its input; after a number it
      // would return the number and drop whatever follows.
      {"1\0garbage"s, "invalid JSON: a NUL byte at line 1 column 2"},
      {"-2.5e3\0"s, "invalid JSON: a NUL byte at line 1 column 7"},
      {"[7,\n 8\0]"s, "invalid JSON: a NUL byte at line 2 column 3"},
      {"\"a\0\""s, "invalid JSON: a NUL byte at line 1 column 3"},
      {"1e400", "invalid JSON: a number out of range at line 1 column 1"},
      {R"({"a":1,"a":2})", "duplicate key"},
      {"1 2",
       "invalid JSON: syntax error while parsing value - unexpected number literal; expected end of input "
       "at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto parsed = parse_strict(c.input);
    EXPECT_EQ(parsed ? "accepted " + parsed->dump() : parsed.error(), c.error);
  }
}

// The reader sees exactly the bytes it is given, whatever lies beyond them.
TEST(StrictJson, ReadsOnlyItsOwnBytes) {
  const std::string text = R"({"n":[12,"x"]})";
  for (std::size_t size = 0; size <= text.size(); ++size) {
    // A buffer of exactly `size` bytes, so that a read past it is caught.
    auto buffer = std::make_unique<char[]>(size);
    std::copy_n(text.data(), size, buffer.get());
    const auto parsed = parse_strict(std::string_view(buffer.get(), size));
    EXPECT_EQ(parsed.has_value(), size == text.size()) << size;
  }
  EXPECT_EQ(*parse_strict(std::string_view("123", 2)), Json(12));
}

}  // namespace
}  // namespace brindlewick
