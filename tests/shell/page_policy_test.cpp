/*
 * Checks how service addresses become sources in a Content-Security-Policy. connect_source turns
 * one address into a source or refuses it with nullopt. page_policy appends a connect-src
 * directive built from the two addresses of a RuntimeConfig, leaving out refused ones and repeats.
 * Given the config alone, it starts from the page's compiled-in directives; the tests with exact
 * results pass their own.
 */
#include "shell/gtk/page_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brindlewick {
namespace {

TEST(ConnectSource, NamesAServiceAddressOrNothing) {
  struct Case {
    const char* address;
    std::optional<std::string> source;
  };
  // Scheme and host come out in lower case and a written port stays, even the default 443. A lone
  // final slash is dropped, while a real path gains one if it lacks it.
  const Case cases[] = {
      {"http://127.0.0.1:8787", "http://127.0.0.1:8787"},
      {"https://brindlewick.app", "https://brindlewick.app"},
      {"https://brindlewick.app/", "https://brindlewick.app"},
      {"HTTPS://Example.COM:443", "https://example.com:443"},
      // Calls go beneath the address, so its path is a prefix.
      {"https://example.com/account", "https://example.com/account/"},
      {"https://example.com/account/", "https://example.com/account/"},
      {"https://example.com/a%20b", "https://example.com/a%20b/"},
      // Anything that would end the source or the directive, or widen it.
      {"https://example.com; script-src *", std::nullopt},
      {"https://example.com/x;script-src", std::nullopt},
      {"https://example.com/a,b", std::nullopt},
      {"https://a.example, https://b.example", std::nullopt},
      {"https://example.com/\x01", std::nullopt},
      {"https://*.example.com", std::nullopt},
      {"https://user@example.com", std::nullopt},
      {"https://example.com/?q=1", std::nullopt},
      {"https://example.com/#top", std::nullopt},
      {"https://example.com:", std::nullopt},
      {"https://example.com:80a", std::nullopt},
      {"https://example.com:123456", std::nullopt},
      {"http://[::1]:8787", std::nullopt},
      {"javascript://example.com", std::nullopt},
      {"ws://example.com", std::nullopt},
      {"example.com", std::nullopt},
      {"https://", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connect_source(c.address), c.source) << c.address;
  }
}

TEST(PagePolicy, AddsTheServiceAddressesAsTheOnlyConnections) {
  const std::string directives = "default-src 'self'; frame-src 'none'";
  struct Case {
    RuntimeConfig config;
    const char* policy;
  };
  // In the second case the addresses differ by a final slash, reduce to the same source and are
  // listed once. In the third the semicolon gets the whole first address dropped, and the other
  // still counts. With both refused the directive says 'none'; leaving it out would let
  // connections fall back to default-src 'self'.
  const Case cases[] = {
      {{"https://brindlewick.app", "https://api.brindlewick.app", "prod"},
       "default-src 'self'; frame-src 'none'; connect-src https://brindlewick.app "
       "https://api.brindlewick.app"},
      {{"http://127.0.0.1:8787", "http://127.0.0.1:8787/", "dev"},
       "default-src 'self'; frame-src 'none'; connect-src http://127.0.0.1:8787"},
      {{"http://127.0.0.1:8787; script-src *", "http://127.0.0.1:8787", "dev"},
       "default-src 'self'; frame-src 'none'; connect-src http://127.0.0.1:8787"},
      {{"", "not an address", "dev"}, "default-src 'self'; frame-src 'none'; connect-src 'none'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_policy(directives, c.config), c.policy) << c.config.webBase;
  }
}

// The page's own directives are compiled in from its folder; each of them
// stands whatever the addresses are.
TEST(PagePolicy, KeepsThePagesOwnDirectives) {
  const std::string policy = page_policy({"https://brindlewick.app", "https://brindlewick.app", "prod"});
  for (const char* directive :
       {"default-src 'self'", "frame-src 'none'", "frame-ancestors 'none'", "object-src 'none'", "base-uri 'none'"}) {
    // The semicolon makes this match a directive's end, so one with further sources added after
    // 'self' would not pass.
    EXPECT_NE(policy.find(std::string(directive) + ";"), std::string::npos) << policy;
  }
  EXPECT_EQ(policy.find('#'), std::string::npos) << policy;
  // Both addresses are equal, so one source ends the policy.
  EXPECT_TRUE(policy.ends_with("; connect-src https://brindlewick.app")) << policy;
}

}  // namespace
}  // namespace brindlewick
