#include "update/manifest.h"

#include <gtest/gtest.h>

namespace update {
namespace {

TEST(ManifestTest, PicksThisPlatformsEntry) {
  auto r = parse_manifest(R"({"version":"0.4.0","notes":"n","pub_date":"2026-12-01T00:00:00Z",
    "platforms":{"windows-x86_64":{"url":"https://h/w.exe","signature":"sw"},
                 "linux-x86_64":{"url":"https://h/l.zip","signature":"sl"}}})",
                          kTarget);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->version, "0.4.0");
  EXPECT_EQ(r->notes, "n");
  EXPECT_EQ(r->url, "https://h/l.zip");
  EXPECT_EQ(r->signature, "sl");
}

TEST(ManifestTest, TheArtefactSizeIsOptional) {
  auto r = parse_manifest(R"({"version":"1.0.0","platforms":{"linux-x86_64":
    {"url":"HTTPS://h/a.zip","signature":"s","size":4096}}})",
                          kTarget);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size, 4096u);
  r = parse_manifest(R"({"version":"1.0.0","url":"https://h/a.zip","signature":"s","size":null})",
                     kTarget);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->size);
}

TEST(ManifestTest, TopLevelUrlServesEveryPlatform) {
  auto r =
      parse_manifest(R"({"version":"1.0.0","url":"https://h/a.zip","signature":"s"})", kTarget);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->url, "https://h/a.zip");
  EXPECT_EQ(r->notes, "");
}

TEST(ManifestTest, ErrorsNameWhatIsWrong) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {"<html>", "not valid JSON"},
      {"[1]", "not a JSON object"},
      {R"({"url":"u","signature":"s"})", "no `version`"},
      {R"({"version":3,"url":"u","signature":"s"})", "`version` is not a string"},
      {R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       "no entry for platform linux-x86_64"},
      {R"({"version":"1.0.0","platforms":[]})", "`platforms` is not an object"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u"}}})",
       "no `signature` of platform linux-x86_64"},
      {R"({"version":"1.0.0","signature":"s"})", "no `url`"},
      {R"({"version":"1.0.0","url":"http://h/a.zip","signature":"s"})",
       "artefact address is not an https address: http://h/a.zip"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"http://h/a","signature":"s"}}})",
       "not an https address"},
      {R"({"version":"1.0.0","url":"https://h/a.zip","signature":"s","size":-1})",
       "`size` is not a byte count"},
      {R"({"version":"1.0.0","url":"https://h/a.zip","signature":"s","size":"9"})",
       "`size` is not a byte count"},
      {R"({"version":"1.0.0","url":"https://h/a.zip","signature":"s","size":1.5})",
       "`size` is not a byte count"},
  };
  for (const auto& c : cases) {
    auto r = parse_manifest(c.json, kTarget);
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace update
