// JSON text written without the DOM reads byte for byte as the DOM's dump() of the same values.
#include "json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace ovra_fake {
namespace {

using Json = nlohmann::ordered_json;

// What dump() makes of a string, or none when it refuses it (not UTF-8).
std::optional<std::string> dumped(const std::string& text) {
  try {
    return Json(text).dump();
  } catch (const Json::type_error&) {
    return std::nullopt;
  }
}

TEST(JsonTextTest, StringsAreEscapedAsTheDomEscapesThem) {
  std::vector<std::string> cases = {
      "",
      "plain.txt",
      "say \"hi\"",
      "back\\slash",
      "slash/kept",
      "caf\xc3\xa9",                   // two bytes
      "\xe2\x82\xac 100",              // three bytes
      "\xf0\x9f\x93\x84.md",           // four bytes
      "\xef\xbf\xbf\xf4\x8f\xbf\xbf",  // the last code points of their lengths
      "\xed\x9f\xbf",                  // just below the surrogates
      "\x7f del",
      // Not UTF-8: refused by dump().
      "\xc0\x80",          // overlong
      "\xc1\xbf",          // overlong
      "\xe0\x80\x80",      // overlong
      "\xe0\x9f\xbf",      // overlong
      "\xf0\x8f\xbf\xbf",  // overlong
      "\xed\xa0\x80",      // a surrogate
      "\xf4\x90\x80\x80",  // beyond U+10FFFF
      "\xf5\x80\x80\x80",
      "\x80",       // a lone continuation byte
      "a\xe2\x82",  // cut short at the end
      "\xe2\x82z",  // cut short before an ASCII byte
      "\xff",
  };
  // Every byte below 0x80 alone and between two letters.
  for (int c = 0; c < 0x80; ++c) {
    cases.push_back(std::string(1, static_cast<char>(c)));
    cases.push_back("a" + std::string(1, static_cast<char>(c)) + "b");
  }
  for (const std::string& text : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    std::string out = "[";
    const bool ok = append_json_string(out, text);
    const auto expected = dumped(text);
    ASSERT_EQ(ok, expected.has_value());
    EXPECT_EQ(out, expected ? "[" + *expected : "[");  // nothing appended on a refusal
  }
}

TEST(JsonTextTest, ValuesAndNestingReadAsTheDomsDump) {
  std::string out;
  JsonText text(out);
  text.begin_object();
  text.key("a").number(0).key("b").number(-9223372036854775807LL - 1);
  text.key("c").number(9223372036854775807LL).key("d").boolean(true).key("e").boolean(false);
  text.key("f")
      .null()
      .key("g")
      .string_or_null(std::optional<std::string>())
      .key("h")
      .string_or_null(std::optional<std::string>("x"));
  text.key("i").begin_array().end_array().key("j").begin_object().end_object();
  text.key("k").begin_array().begin_object().key("x").number(1).end_object();
  text.begin_array().number(2).string("y").null().end_array().begin_object().end_object();
  text.end_array();
  text.key("quote\"key").string("v");
  text.end_object();
  EXPECT_TRUE(text.ok());

  const Json dom = {
      {"a", 0},
      {"b", std::numeric_limits<int64_t>::min()},
      {"c", std::numeric_limits<int64_t>::max()},
      {"d", true},
      {"e", false},
      {"f", nullptr},
      {"g", nullptr},
      {"h", "x"},
      {"i", Json::array()},
      {"j", Json::object()},
      {"k", Json::array({Json{{"x", 1}}, Json::array({2, "y", nullptr}), Json::object()})},
      {"quote\"key", "v"}};
  EXPECT_EQ(out, dom.dump());
}

TEST(JsonTextTest, AStringThatIsNotUtf8LeavesTheWriterNotOk) {
  std::string out;
  JsonText text(out);
  text.begin_array().string("fine");
  EXPECT_TRUE(text.ok());
  text.string("\xc3");
  EXPECT_FALSE(text.ok());
  text.string("fine again").end_array();
  EXPECT_FALSE(text.ok());  // stays refused

  std::string keyed;
  JsonText bad_key(keyed);
  bad_key.begin_object().key("\xff").null().end_object();
  EXPECT_FALSE(bad_key.ok());
}

}  // namespace
}  // namespace ovra_fake
