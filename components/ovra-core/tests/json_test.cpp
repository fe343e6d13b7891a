/*
 * Checks the JSON decoder from text to C++ values, both for what it accepts and for the exact
 * wording, line and column of its errors. Person and Team each list their fields in a decode_json
 * function, and the tests run them through decode or a Reader driven by hand. Decoding is strict
 * unless a test asks for invalid UTF-8 to be replaced. Later groups cover string scanning, the
 * nesting limit, number ranges, raw capture and timestamps.
 */
#include "ovra_core/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace ovra_core::json {
namespace {

// The initial values double as the defaults: a defaulted field missing from the input keeps what
// is set here, so score stays 7.
struct Person {
  int64_t id = 0;
  std::string name;
  std::optional<std::string> nick;   // optional: array position must exist
  std::optional<std::string> email;  // defaulted none
  bool admin = false;                // defaulted false
  int64_t score = 7;                 // defaulted 7
};

void decode_json(Reader& r, Person& v) {
  // The order of this list is the order of the array form, with id at position 0 and score at
  // position 5. An array needs the first three, and may stop before any defaulted field. The name
  // given here appears in error texts as struct Person.
  record(r, "Person",
         {required("id", v.id), required("name", v.name), optional("nick", v.nick),
          defaulted("email", v.email), defaulted("admin", v.admin), defaulted("score", v.score)});
}

// Covers what Person does not: a nested record, a list of records, and a member that keeps
// arbitrary JSON as it comes.
struct Team {
  std::string title;
  std::optional<Person> lead;
  std::vector<Person> members;
  nlohmann::json extra;
};

void decode_json(Reader& r, Team& v) {
  record(r, "Team",
         {required("title", v.title), optional("lead", v.lead), defaulted("members", v.members),
          defaulted("extra", v.extra)});
}

// Folds both outcomes into one string, so that a table can list accepted and refused inputs side
// by side. No error text equals the word used for success.
std::string err(std::string_view text) {
  auto r = decode<Person>(text);
  if (r) return "ok";
  return r.error().to_string();
}

TEST(JsonRecord, ObjectFormAnyOrderAndDefaults) {
  // The unknown member nests arrays and objects, so the reader has to pass over a whole subtree
  // before it meets id, which comes last although it is listed first.
  auto p = decode<Person>(R"({"name":"Ann","unknown":[{"a":[1,2,{"b":null}]}],"id":5})");
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->id, 5);
  EXPECT_EQ(p->name, "Ann");
  EXPECT_FALSE(p->nick);
  EXPECT_FALSE(p->email);
  EXPECT_FALSE(p->admin);
  EXPECT_EQ(p->score, 7);
}

TEST(JsonRecord, NullAndMissingOptionalAreNone) {
  auto p = decode<Person>(R"({"id":1,"name":"x","nick":null,"email":"e@x"})");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->nick);
  EXPECT_EQ(p->email, "e@x");
}

TEST(JsonRecord, ArrayForm) {
  // Three elements are the shortest array accepted: nick must have a position, though null may
  // fill it. The fields after it keep their defaults.
  auto p = decode<Person>(R"([5, "Ann", null])");
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->id, 5);
  EXPECT_FALSE(p->nick);
  EXPECT_EQ(p->score, 7);

  auto full = decode<Person>(R"([5, "Ann", "a", "e", true, -3])");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->nick, "a");
  EXPECT_TRUE(full->admin);
  EXPECT_EQ(full->score, -3);
}

TEST(JsonRecord, ErrorTable) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count bytes from 1. A wrong type or a duplicate is named where the value starts, a
  // missing field at the closing brace, and a bad literal at the first byte that does not match.
  // In the first row the text is 8 bytes long and the error stands at column 8, the brace. Input
  // that ends too soon is named at its last byte, which is column 0 for empty text. A null still
  // counts as having seen the field, so nick given twice is a duplicate even when the first was
  // null.
  const Case cases[] = {
      {R"({"id":1})", "missing field `name` at line 1 column 8"},
      {R"({})", "missing field `id` at line 1 column 2"},
      {"{\n  \"id\": 1,\n  \"name\": \"a\",\n  \"name\": \"b\"\n}",
       "duplicate field `name` at line 4 column 11"},
      {R"({"id":1,"name":"a","nick":null,"nick":"b"})",
       "duplicate field `nick` at line 1 column 39"},
      {"{\n\"id\": 1,\n\"name\":\n      \"x\"}", "ok"},
      {"{\"id\": 1,\n\"name\": 3}",
       "invalid type: integer `3`, expected a string at line 2 column 9"},
      {"{\"id\": 1,\n\"name\": \"a\",\n\"score\": \"x\"}",
       "invalid type: string \"x\", expected i64 at line 3 column 10"},
      {R"({"id":"5","name":"a"})", "invalid type: string \"5\", expected i64 at line 1 column 7"},
      {R"({"id":12.0,"name":"a"})",
       "invalid type: floating point `12.0`, expected i64 at line 1 column 7"},
      {R"({"id":1e3,"name":"a"})",
       "invalid type: floating point `1e3`, expected i64 at line 1 column 7"},
      {R"({"id":true,"name":"a"})",
       "invalid type: boolean `true`, expected i64 at line 1 column 7"},
      {R"({"id":null,"name":"a"})", "invalid type: null, expected i64 at line 1 column 7"},
      {R"({"id":{},"name":"a"})", "invalid type: map, expected i64 at line 1 column 7"},
      {R"({"id":[],"name":"a"})", "invalid type: sequence, expected i64 at line 1 column 7"},
      {R"({"id":9223372036854775807,"name":"a"})", "ok"},
      {R"({"id":-9223372036854775808,"name":"a"})", "ok"},
      {R"({"id":9223372036854775808,"name":"a"})",
       "number out of range: integer `9223372036854775808`, expected i64 at line 1 column 7"},
      {R"({"id":-9223372036854775809,"name":"a"})",
       "number out of range: integer `-9223372036854775809`, expected i64 at line 1 column 7"},
      {R"({"id":1,"name":"a","admin":null})",
       "invalid type: null, expected a boolean at line 1 column 28"},
      {R"({"id":1,"name":"a","admin":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 28"},
      {R"({"id":1,"name":"a","admin":True})", "expected value at line 1 column 28"},
      {R"({"id":1,"name":"a","admin":tru})",
       "invalid literal, expected `true` at line 1 column 31"},
      {R"({"id":1,"name":"a","nick":nul})", "invalid literal, expected `null` at line 1 column 30"},
      // A misspelt literal where another kind is expected is still a syntax error.
      {R"({"id":trash,"name":"a"})", "invalid literal, expected `true` at line 1 column 9"},
      {R"({"id":fals,"name":"a"})", "invalid literal, expected `false` at line 1 column 11"},
      {R"({"id":nothing,"name":"a"})", "invalid literal, expected `null` at line 1 column 8"},
      {R"({"id":1,"name":nul})", "invalid literal, expected `null` at line 1 column 19"},
      {R"({"id":1,"Name":"a"})", "missing field `name` at line 1 column 19"},
      {R"("x")", "invalid type: string \"x\", expected struct Person at line 1 column 1"},
      {R"(5)", "invalid type: integer `5`, expected struct Person at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"id":1,"name":"a"} x)", "trailing characters at line 1 column 21"},
      {"{\"id\":1,\"name\":\"a\"} \n\t ", "ok"},
      {R"({"id":1,"name":"a",})", "trailing comma at line 1 column 20"},
      {R"({"id":1 "name":"a"})", "expected `,` or `}` at line 1 column 9"},
      {R"({"id" 1})", "expected `:` at line 1 column 7"},
      {R"({id:1})", "key must be a string at line 1 column 2"},
      {R"({"id":1,"name":"a")", "EOF while parsing an object at line 1 column 18"},
      {R"({"id":1,"name":"a)", "EOF while parsing a string at line 1 column 17"},
      {"{\"id\":1,\"name\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
      {"{\"id\":1,\"name\":\"a\xff\"}", "invalid UTF-8 in string at line 1 column 18"},
      {"{\"id\":1,\"name\":\"\xed\xa0\x80\"}", "invalid UTF-8 in string at line 1 column 17"},
      {"{\"id\":1,\"name\":\"\xc0\xaf\"}", "invalid UTF-8 in string at line 1 column 17"},
      {R"({"id":1,"name":"\q"})", "invalid escape at line 1 column 18"},
      {R"({"id":1,"name":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 17"},
      {R"({"id":1,"name":"\udc00"})", "lone trailing surrogate in hex escape at line 1 column 17"},
      {R"({"id":01,"name":"a"})", "invalid number at line 1 column 8"},
      {R"({"id":-,"name":"a"})", "invalid number at line 1 column 8"},
      {R"({"id":1.,"name":"a"})", "invalid number at line 1 column 9"},
      {R"({"id":1,"name":"a","x":[1,2,]})", "trailing comma at line 1 column 29"},
      {R"({"id":1,"name":"a","x":[1 2]})", "expected `,` or `]` at line 1 column 27"},
      {R"({"id":1,"name":"a","x":"\xff"})", "invalid escape at line 1 column 26"},
      {R"([5])",
       "invalid length 1: array too short, no element at position 1, expected struct Person with 6 "
       "elements at line 1 column 3"},
      {R"([5, "a"])",
       "invalid length 2: array too short, no element at position 2, expected struct Person with 6 "
       "elements at line 1 column 8"},
      {R"([5, "a", null, null, false, 1, 2])",
       "invalid length: more than 6 elements, expected struct Person with 6 elements at line 1 "
       "column 32"},
      {R"([])",
       "invalid length 0: array too short, no element at position 0, expected struct Person with 6 "
       "elements at line 1 column 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err(c.text), c.error) << c.text;
  }
}

// Read with InvalidUtf8::kReplace, each invalid sequence inside a string value becomes one U+FFFD
// (the longest start of a valid sequence, or a single byte, per replacement) and is counted; the
// rest of the value and of the document reads as before.
TEST(JsonInvalidUtf8, InsideStringValuesEachBadSequenceBecomesTheReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* label;
    std::string bytes;     // inside the name
    std::string expected;  // the name read
    uint64_t replaced;
  };
  // How many replacements a sequence gives depends on how far it could still have been valid. The
  // bytes e2 82 begin a real three-byte character, so together they give one. After e0 the next
  // byte must be at least a0, so in e0 80 af no two bytes belong together and each gives its own.
  // The surrogates after ed and the values past f4 8f fall apart in the same way.
  const Case cases[] = {
      {"a lone ff", "\xff.md", fffd + ".md", 1},
      {"a continuation byte alone", "a\x80z", "a" + fffd + "z", 1},
      {"two bytes of three", "x\xe2\x82", "x" + fffd, 1},
      {"three bytes of four before text", "\xf0\x9f\x98y", fffd + "y", 1},
      {"a two-byte overlong /", "\xc0\xaf", fffd + fffd, 2},
      {"a three-byte overlong", "\xe0\x80\xaf", fffd + fffd + fffd, 3},
      {"a leading surrogate", "\xed\xa0\x80", fffd + fffd + fffd, 3},
      {"a trailing surrogate", "\xed\xbf\xbf", fffd + fffd + fffd, 3},
      {"past U+10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd, 4},
      {"f5 and above", "\xf5\xfe", fffd + fffd, 2},
      {"valid text around a bad byte", "\xc3\xbc\xff\xf0\x9f\x98\x80",
       "\xc3\xbc" + fffd + "\xf0\x9f\x98\x80", 1},
      {"valid text only", "\xc3\xbc\xe2\x82\xac", "\xc3\xbc\xe2\x82\xac", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = "{\"id\":1,\"name\":\"" + c.bytes + "\",\"score\":3}";
    // The reader is driven by hand, since the number of replacements is read from it after
    // decoding.
    Reader r(text, Reader::kMaxDepth, InvalidUtf8::kReplace);
    Person p;
    read(r, p);
    r.finish();
    ASSERT_TRUE(r.ok()) << r.error()->to_string();
    EXPECT_EQ(p.name, c.expected);
    // The member after the damaged name shows that reading went on at the right byte.
    EXPECT_EQ(p.score, 3);
    EXPECT_EQ(r.replaced(), c.replaced);
    // The standalone function must agree with the reader on the same bytes, or text cleaned in one
    // place would differ from text read in the other.
    EXPECT_EQ(replace_invalid_utf8(c.bytes), c.expected);
    // The strict reader still refuses every one of them.
    if (c.replaced > 0) {
      EXPECT_FALSE(decode<Person>(text));
    }
  }
}

// Only string values are read leniently: keys, and bytes outside any string, are still errors,
// as is every other malformation of a document that also holds a bad sequence in a value.
TEST(JsonInvalidUtf8, EverythingOutsideStringValuesStaysStrict) {
  // Columns keep counting the bytes of the input, not those of the replacement. In the row with a
  // trailing comma the bad byte is at column 17 and the closing brace at 20; counting the
  // three-byte replacement would give 22. The last row has its bad key inside a member that is
  // skipped, so skipping does not relax the check on keys.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"id\":1,\"na\xffme\":\"a\"}", "invalid UTF-8 in string at line 1 column 12"},
      {"{\"id\":1,\"name\":\"a\"}\xff", "trailing characters at line 1 column 20"},
      {"{\"id\":1,\xff\"name\":\"a\"}", "key must be a string at line 1 column 9"},
      {"{\"id\":\xff,\"name\":\"a\"}", "expected value at line 1 column 7"},
      {"{\"id\":1,\"name\":\"\xff\",}", "trailing comma at line 1 column 20"},
      {"{\"id\":1,\"name\":\"\xff", "EOF while parsing a string at line 1 column 17"},
      {"{\"id\":1,\"name\":\"\xff\\q\"}", "invalid escape at line 1 column 19"},
      {"{\"id\":1,\"name\":\"\xff\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
      {"{\"id\":1,\"name\":\"a\",\"x\":{\"\xff\":1}}",
       "invalid UTF-8 in string at line 1 column 26"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto decoded = decode<Person>(text, Reader::kMaxDepth, InvalidUtf8::kReplace);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().to_string(), error);
  }
}

// A value kept as JSON (a change's payload, a raw value) holds the replacement too, so that it
// parses.
TEST(JsonInvalidUtf8, KeptValuesHoldTheReplacement) {
  // One bad byte sits in an object member and one in an array element, so the replacement has to
  // reach strings at any depth of a captured value.
  const std::string text = "{\"title\":\"t\",\"extra\":{\"name\":\"\xff.md\",\"n\":[\"\xc0\"]}}";
  auto team = decode<Team>(text, Reader::kMaxDepth, InvalidUtf8::kReplace);
  ASSERT_TRUE(team) << team.error().to_string();
  EXPECT_EQ(team->extra["name"], "\xEF\xBF\xBD.md");
  EXPECT_EQ(team->extra["n"][0], "\xEF\xBF\xBD");
  auto raw = decode<RawJson>("[\"a\xff\"]", Reader::kMaxDepth, InvalidUtf8::kReplace);
  ASSERT_TRUE(raw) << raw.error().to_string();
  // Raw text keeps its brackets and quotes, and only the bad byte changes. The captured text is
  // therefore longer than the input: one byte has become three.
  EXPECT_EQ(raw->text, "[\"a\xEF\xBF\xBD\"]");
  EXPECT_FALSE(decode<Team>(text));
}

TEST(JsonRecord, EscapesAndUnicode) {
  // The two escapes d83d and de00 form a surrogate pair and must join into a single four-byte
  // character. The last letter is written directly, not escaped, and passes through as its two
  // bytes.
  auto p = decode<Person>(R"({"id":1,"name":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00 ü"})");
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->name, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80 \xc3\xbc");
  // Escaped key names are compared after decoding.
  auto q = decode<Person>(R"({"\u0069d":1,"name":"x"})");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->id, 1);
}

// A string is scanned in runs of plain bytes; whatever ends a run (a quote, an escape, a control
// character, a byte of a multi-byte sequence) is found at every place in the run and in every
// string length around a machine word.
TEST(JsonReader, StringsEndTheirPlainRunsAtEverySpecialByteWherePlaced) {
  struct Special {
    std::string json;   // as written inside the JSON string
    std::string value;  // the decoded text, empty when the string is refused
    const char* error;  // what a refusal says, else null
  };
  // The rows cover each way a plain run can end, and also 7f, which looks like a control character
  // but is allowed in a JSON string. In the last row the bracket is a valid byte by itself; the
  // error belongs to the c3 before it, which lacks its second byte.
  const Special specials[] = {
      {"\\\"", "\"", nullptr},
      {"\\\\", "\\", nullptr},
      {"\\n", "\n", nullptr},
      {"\\u00e9", "\xc3\xa9", nullptr},
      {"\xc3\xa9", "\xc3\xa9", nullptr},
      {"\xe2\x82\xac", "\xe2\x82\xac", nullptr},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", nullptr},
      {"\x7f", "\x7f", nullptr},
      {"\x1f", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\x01", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\xff", "", "invalid UTF-8 in string"},
      {"\xc3(", "", "invalid UTF-8 in string"},
  };
  // Lengths up to 24 span three words of eight bytes, and the special byte visits each position in
  // them. That makes 325 placements for each of the 12 rows, so a scan that goes wrong only at the
  // edge of a word is caught.
  for (size_t length = 0; length <= 24; ++length) {
    for (size_t at = 0; at <= length; ++at) {
      for (const Special& special : specials) {
        std::string plain_before(at, 'a');
        std::string plain_after(length - at, 'z');
        // Different letters make a run that was copied from the wrong place, or twice, show up in
        // the comparison; a run of equal letters would hide it.
        for (size_t i = 0; i < plain_before.size(); ++i) plain_before[i] = char('a' + i % 26);
        const std::string text = "\"" + plain_before + special.json + plain_after + "\"";
        SCOPED_TRACE(::testing::PrintToString(text));
        auto decoded = decode<std::string>(text);
        if (special.error == nullptr) {
          ASSERT_TRUE(decoded) << decoded.error().to_string();
          EXPECT_EQ(*decoded, plain_before + special.value + plain_after);
        } else {
          ASSERT_FALSE(decoded);
          // Named at the special byte's column (the quote is column 1).
          EXPECT_EQ(decoded.error().to_string(),
                    std::string(special.error) + " at line 1 column " + std::to_string(at + 2));
        }
      }
    }
  }
}

TEST(JsonRecord, NestedRecordsListsAndCapturedValues) {
  // Object and array forms are mixed freely: lead and the second member are arrays, the first
  // member is an object. Each record picks its form by itself.
  auto t = decode<Team>(R"({"title":"T","lead":[1,"L",null],
      "members":[{"id":2,"name":"M"},[3,"N","n"]],
      "extra":{"k":[1,"two",{"three":3.5}],"z":null}})");
  ASSERT_TRUE(t) << t.error().to_string();
  ASSERT_TRUE(t->lead);
  EXPECT_EQ(t->lead->name, "L");
  ASSERT_EQ(t->members.size(), 2u);
  EXPECT_EQ(t->members[1].nick, "n");
  EXPECT_EQ(t->extra["k"][2]["three"], 3.5);

  // Column 56 is the closing brace of the second member, so an error inside a list points into the
  // element and not at the list.
  auto bad = decode<Team>(R"({"title":"T","members":[{"id":2,"name":"M"},{"name":"N"}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "missing field `id` at line 1 column 56");

  auto not_list = decode<Team>(R"({"title":"T","members":{}})");
  ASSERT_FALSE(not_list);
  EXPECT_EQ(not_list.error().what, "invalid type: map, expected a sequence");

  // The first lead leaves the optional empty, so a check that looked at the value instead of
  // remembering the key would let the second one through.
  auto lead_null_then_dup = decode<Team>(R"({"title":"T","lead":null,"lead":[1,"x",null]})");
  ASSERT_FALSE(lead_null_then_dup);
  EXPECT_EQ(lead_null_then_dup.error().what, "duplicate field `lead`");
}

// Gives depth opening brackets, the inner text and as many closing ones: a depth of 2 with no
// inner text is [[]].
std::string nested(int depth, std::string_view inner = "") {
  return std::string(static_cast<size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<size_t>(depth), ']');
}

TEST(JsonReader, NestingLimitCountsEveryOpenContainer) {
  // The record's own object is one level; a skipped member adds its own.
  std::string ok_doc = R"({"id":1,"name":"a","x":)" + nested(126) + "}";
  // The record and 126 arrays make 127 open containers, the most that is accepted.
  EXPECT_TRUE(decode<Person>(ok_doc)) << err(ok_doc);
  // One array more makes 128. The text before the arrays is 23 bytes long, so the bracket that
  // breaks the limit is at column 23 + 127 = 150.
  std::string deep = R"({"id":1,"name":"a","x":)" + nested(127) + "}";
  auto r = decode<Person>(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what, "recursion limit exceeded");
  EXPECT_EQ(r.error().column, 23u + 127u);  // the 128th open bracket

  // A captured value is held to the same limit.
  std::string captured = R"({"title":"T","extra":)" + nested(200) + "}";
  auto t = decode<Team>(captured);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().what, "recursion limit exceeded");

  // Deep input never recurses past the limit, however deep it is.
  std::string huge = nested(100000);
  // Raw capture builds no values, yet its nesting is counted like any other.
  auto v = decode<RawJson>(huge);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().what, "recursion limit exceeded");
}

TEST(JsonReader, ScalarRanges) {
  EXPECT_EQ(decode<uint64_t>("18446744073709551615").value(), UINT64_MAX);
  // A negative number for an unsigned type has its own wording, apart from a number that is too
  // large and from a value of the wrong kind.
  EXPECT_EQ(decode<uint64_t>("-1").error().what, "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(decode<int32_t>("2147483647").value(), INT32_MAX);
  // One above the largest 32-bit value. It would fit 64 bits, so the check has to use the width of
  // the target type.
  EXPECT_EQ(decode<int32_t>("2147483648").error().what,
            "number out of range: integer `2147483648`, expected i32");
  EXPECT_EQ(decode<double>("-1.5e2").value(), -150.0);
  // A double accepts an integer, while the error table above refuses 12.0 for an integer field:
  // the conversion is allowed in one direction only.
  EXPECT_EQ(decode<double>("3").value(), 3.0);
  // Too small a number quietly becomes zero, but too large a one is an error, since no finite
  // double stands near it.
  EXPECT_EQ(decode<double>("1e-400").value(), 0.0);
  EXPECT_EQ(decode<double>("1e400").error().what, "number out of range: `1e400`, expected f64");
  EXPECT_EQ(decode<bool>("false").value(), false);
  EXPECT_EQ(decode<std::optional<int64_t>>("null").value(), std::nullopt);
  EXPECT_EQ(decode<std::vector<int64_t>>(" [1, -2 ,3] ").value(), (std::vector<int64_t>{1, -2, 3}));
  EXPECT_EQ(decode<std::vector<int64_t>>("[1,\"2\"]").error().to_string(),
            "invalid type: string \"2\", expected i64 at line 1 column 4");
}

TEST(JsonReader, RawCapture) {
  auto raw = decode<RawJson>(R"(  {"a": [1, 2.5, "x"], "b": null}  )");
  ASSERT_TRUE(raw);
  // Spaces around the value are left off, while those inside it are kept exactly as written.
  EXPECT_EQ(raw->text, R"({"a": [1, 2.5, "x"], "b": null})");
  EXPECT_FALSE(decode<RawJson>(R"({"a": [1, 2.5, "x"], "b": nul})"));
  // Thirty digits exceed any 64-bit integer, so the captured value holds a floating point number
  // and loses precision instead of failing.
  auto big = decode<nlohmann::json>("123456789012345678901234567890");
  ASSERT_TRUE(big);  // skipped and captured values only need valid syntax
  EXPECT_TRUE(big->is_number_float());
  auto huge = decode<nlohmann::json>("[1, 1e400]");
  ASSERT_FALSE(huge);
  // The number is valid JSON but has no double to hold it, so it fails when the captured text is
  // turned into a value. The column is therefore that of the whole value, 1, and not that of the
  // number, which starts at column 5.
  EXPECT_EQ(huge.error().to_string(), "number overflow parsing '1e400' at line 1 column 1");
}

TEST(JsonReader, Timestamps) {
  using timestamp::to_store_text;
  struct Case {
    const char* text;
    const char* want;  // store text, or the error text
  };
  // The reader takes UTC in any case, with at most one space before it, though timestamp::parse
  // alone knows only Z or a numeric offset. The word counts only after a full date and time; on a
  // bare date the missing separator is reported first. Errors quote the text as it was given and
  // point at the start of the string.
  const Case cases[] = {
      {R"("2024-05-01T10:00:00+02:00")", "2024-05-01T08:00:00+00:00"},
      {R"("2024-05-01 10:00:00Z")", "2024-05-01T10:00:00+00:00"},
      {R"("2024-05-01t10:00:00.5z")", "2024-05-01T10:00:00.500+00:00"},
      {R"("2024-05-01T10:00:00UTC")", "2024-05-01T10:00:00+00:00"},
      {R"("2024-05-01 10:00:00 utc")", "2024-05-01T10:00:00+00:00"},
      {R"("2024-05-01T10:00:00.25uTc")", "2024-05-01T10:00:00.250+00:00"},
      {R"("2024-05-01T10:00:00  UTC")",
       "invalid date-time \"2024-05-01T10:00:00  UTC\": invalid offset at line 1 column 1"},
      {R"("2024-05-01UTC")",
       "invalid date-time \"2024-05-01UTC\": missing time separator at line 1 column 1"},
      {R"("UTC")", "invalid date-time \"UTC\": invalid date at line 1 column 1"},
      {R"(" utc")", "invalid date-time \" utc\": invalid date at line 1 column 1"},
      {R"("2024-05-01T10:00:00UT")",
       "invalid date-time \"2024-05-01T10:00:00UT\": invalid offset at line 1 column 1"},
      {R"("2024-05-01T10:00:00+00:00")", "2024-05-01T10:00:00+00:00"},
      {R"("2024-05-01T10:00:00")",
       "invalid date-time \"2024-05-01T10:00:00\": invalid offset at line 1 column 1"},
      {R"("2024-05-01")",
       "invalid date-time \"2024-05-01\": missing time separator at line 1 "
       "column 1"},
      {R"(17)",
       "invalid type: integer `17`, expected an RFC 3339 date and time at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto t = decode<timestamp::UtcTime>(c.text);
    // Success and failure both come down to one string, so a single column of the table serves for
    // either.
    EXPECT_EQ(t ? to_store_text(*t) : t.error().to_string(), c.want) << c.text;
  }
}

TEST(JsonReader, TopLevelObjectByKey) {
  // How IPC arguments are read: only some keys matter, the rest are skipped.
  std::string account;
  std::optional<bool> enabled;
  // The callback fills local variables through its captures, so an object can be read without
  // declaring a type for it.
  auto r = decode_with(R"({"accountId":"a1","other":{"x":[1]},"enabled":true})", [&](Reader& rd) {
    record(rd, "args", {required("accountId", account), optional("enabled", enabled)});
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(account, "a1");
  EXPECT_EQ(enabled, true);

  // The low-level loop also works.
  std::vector<std::string> keys;
  auto loop = decode_with(R"({"a":1,"b":[2],"c":{}})", [&](Reader& rd) {
    std::string key;
    // A false return means the value is no object, and the callback leaves at once; the error
    // stays with the reader and comes back through decode_with.
    if (!rd.begin_object("an object")) return;
    while (rd.next_key(key)) {
      keys.push_back(key);
      // Moves past the value, whatever its kind, so that the next call finds a key. The three
      // members hold a number, an array and an object for that reason.
      rd.skip();
    }
  });
  ASSERT_TRUE(loop);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(JsonReader, FirstErrorWinsAndNoPartialList) {
  // The second element lacks id and the third has an id of the wrong type. Only the second is
  // reported, and the good first element is not handed back, because the result holds either a
  // whole list or an error.
  auto r = decode<std::vector<Person>>(R"([{"id":1,"name":"a"},{"name":"b"},{"id":"bad"}])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what, "missing field `id`");
}

}  // namespace
}  // namespace ovra_core::json
