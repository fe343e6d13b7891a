/*
 * Checks the URL rules with plain strings, without a window or an application. One origin pattern
 * is tried against many URLs, then a list of patterns, and last the way a local path becomes a
 * full URL and is recognised again.
 */
#include <gtest/gtest.h>

#include "shell/assets.h"
#include "shell/window.h"

namespace shell {
namespace {

// Pattern and URL have the same type, so swapping them in a row still compiles; they stand in the
// order url_matches takes them.
struct PatternCase {
  const char* pattern;
  const char* url;
  bool matches;
};

TEST(UrlPatternTest, OriginPatterns) {
  const PatternCase cases[] = {
      {"ovra://localhost", "ovra://localhost/index.html", true},
      {"ovra://localhost", "ovra://localhost/", true},
      {"ovra://localhost", "ovra://other/index.html", false},
      {"ovra://localhost", "http://localhost/", false},
      {"https://example.com", "https://example.com/a?b#c", true},
      {"https://example.com", "https://EXAMPLE.com/", true},
      {"https://example.com", "https://example.com:443/", true},
      {"https://example.com", "https://example.com:8443/", false},
      {"https://example.com", "http://example.com/", false},
      {"https://example.com", "https://www.example.com/", false},
      {"https://example.com", "https://example.com.evil.org/", false},
      {"https://*.example.com", "https://app.example.com/", true},
      {"https://*.example.com", "https://a.b.example.com/x", true},
      {"https://*.example.com", "https://example.com/", false},
      {"https://*.example.com", "https://evilexample.com/", false},
      {"https://*.example.com", "https://x.example.com.evil.org/", false},
      {"http://localhost:*", "http://localhost:5173/", true},
      {"http://localhost:*", "http://localhost/", true},
      {"http://localhost:*", "https://localhost:5173/", false},
      {"http://127.0.0.1:*", "http://127.0.0.1:8787/x", true},
      {"http://127.0.0.1:8787", "http://127.0.0.1:8787/x", true},
      {"http://127.0.0.1:8787", "http://127.0.0.1:8788/x", false},
      {"https://example.com", "https://user@example.com/", true},
      {"https://example.com", "https://example.com@evil.org/", false},
      {"https://example.com", "not a url", false},
      {"https://example.com", "", false},
      {"https://example.com", "about:blank", false},
      {"example.com", "https://example.com/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_matches(c.pattern, c.url), c.matches) << c.pattern << " vs " << c.url;
  }
}

TEST(UrlPatternTest, AnyOfSeveral) {
  std::vector<std::string> patterns = {"ovra://localhost", "https://*.example.com"};
  EXPECT_TRUE(url_matches_any(patterns, "https://a.example.com/"));
  EXPECT_TRUE(url_matches_any(patterns, "ovra://localhost/index.html"));
  // The wildcard does not cover the bare domain, and no other pattern in the list does.
  EXPECT_FALSE(url_matches_any(patterns, "https://example.com/"));
  // An empty list matches nothing, whereas an init script with an empty allowlist does run in the
  // window tests.
  EXPECT_FALSE(url_matches_any({}, "ovra://localhost/index.html"));
}

TEST(UrlPatternTest, LocalUrls) {
  EXPECT_EQ(local_url("index.html"), "ovra://localhost/index.html");
  EXPECT_EQ(local_url("/assets/a.js"), "ovra://localhost/assets/a.js");
  EXPECT_TRUE(is_local_url("ovra://localhost/index.html"));
  // A port makes it another origin, even with the right scheme and host.
  EXPECT_FALSE(is_local_url("ovra://localhost:81/index.html"));
  EXPECT_FALSE(is_local_url("ovra://evil/index.html"));
  EXPECT_FALSE(is_local_url("https://localhost/index.html"));
}

}  // namespace
}  // namespace shell
