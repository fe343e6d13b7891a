#include "update/version.h"

#include <gtest/gtest.h>

namespace update {
namespace {

TEST(VersionTest, OrdersBySemanticPrecedence) {
  struct Case {
    const char* lower;
    const char* higher;
  };
  const Case cases[] = {
      {"0.3.0", "0.4.0"},
      {"0.3.0", "0.3.1"},
      {"0.9.9", "1.0.0"},
      {"0.3.0", "0.10.0"},
      {"1.0.0-alpha", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-rc.1", "1.0.0"},
      {"v0.3.0", "v0.3.1"},
  };
  for (const auto& c : cases) {
    auto lo = Version::parse(c.lower);
    auto hi = Version::parse(c.higher);
    ASSERT_TRUE(lo && hi) << c.lower << " " << c.higher;
    EXPECT_LT(*lo, *hi) << c.lower << " < " << c.higher;
    EXPECT_GT(*hi, *lo) << c.higher << " > " << c.lower;
  }
}

TEST(VersionTest, BuildMetadataAndPrefixDoNotCount) {
  EXPECT_EQ(*Version::parse("0.3.0+build.7"), *Version::parse("0.3.0"));
  EXPECT_EQ(*Version::parse("v0.3.0"), *Version::parse("0.3.0"));
  EXPECT_EQ(Version::parse("1.2.3-rc.1+x")->to_string(), "1.2.3-rc.1");
}

TEST(VersionTest, RefusesWhatIsNotAVersion) {
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b",
                           "1.2.3-01", "1.2.3+", " 1.2.3", "1.2.-3", "99999999999999999999.0.0"}) {
    auto v = Version::parse(text);
    ASSERT_FALSE(v) << '"' << text << '"';
    EXPECT_NE(v.error().find("invalid version"), std::string::npos);
  }
}

}  // namespace
}  // namespace update
