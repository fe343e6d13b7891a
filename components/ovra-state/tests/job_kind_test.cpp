/*
 * Checks the JSON form of a job in both directions. Encoding is compared text for text and then
 * decoded again, so the two sides must agree on each sample job. Decoding is then tried alone on
 * looser input: forms it accepts although to_json writes them differently, and forms it refuses
 * with an error that names the problem. Failures come back as error values, not exceptions, so the
 * tests look at the message and at the typed DecodeError inside it.
 */
#include "ovra_state/job_kind.h"

#include <gtest/gtest.h>

#include "ovra_core/json.h"

namespace ovra_state {
namespace {

using Job = JobKind;

TEST(JobKindEncode, WritesKindFirstThenFieldsInOrderWithNulls) {
  const std::vector<std::pair<Job, std::string>> cases = {
      {Job{Job::Download{"01HX"}}, R"({"kind":"download","item_ulid":"01HX"})"},
      {Job{Job::Upload{"C:\\Sync\\a.txt", std::nullopt, std::nullopt}},
       R"({"kind":"upload","local_path":"C:\\Sync\\a.txt","target_item_ulid":null,)"
       R"("folder_ulid":null})"},
      {Job{Job::Upload{"/sync/ä/b.txt", "I1", "F1"}},
       R"({"kind":"upload","local_path":"/sync/ä/b.txt","target_item_ulid":"I1",)"
       R"("folder_ulid":"F1"})"},
      {Job{Job::ApplyMove{"M"}}, R"({"kind":"apply_move","item_ulid":"M"})"},
      {Job{Job::ApplyDelete{"D"}}, R"({"kind":"apply_delete","item_ulid":"D"})"},
      {Job{Job::RefreshFolder{std::nullopt}}, R"({"kind":"refresh_folder","folder_ulid":null})"},
      {Job{Job::RefreshFolder{"F"}}, R"({"kind":"refresh_folder","folder_ulid":"F"})"},
      {Job{Job::LocalMove{"I", "/s/a.txt", "/s/b.txt"}},
       R"({"kind":"local_move","item_ulid":"I","from_path":"/s/a.txt","to_path":"/s/b.txt"})"},
      {Job{Job::Download{std::string("a\"b\x01\n\x1f", 6)}},
       R"({"kind":"download","item_ulid":"a\"b\u0001\n\u001f"})"},
  };
  for (const auto& [job, want] : cases) {
    auto text = job.to_json();
    ASSERT_TRUE(text.has_value()) << text.error().full_message();
    EXPECT_EQ(*text, want);
    // Decoding the text just written must give an equal job, so escapes and nulls lose nothing on
    // the way.
    auto back = Job::from_json(*text);
    ASSERT_TRUE(back.has_value()) << back.error().full_message();
    EXPECT_EQ(*back, job) << want;
  }
}

// These texts must equal the "kind" values in the payloads above. The fields are left empty
// because the text depends on the kind alone.
TEST(JobKindEncode, KindTexts) {
  EXPECT_EQ(Job{Job::Download{}}.kind_text(), "download");
  EXPECT_EQ(Job{Job::Upload{}}.kind_text(), "upload");
  EXPECT_EQ(Job{Job::ApplyMove{}}.kind_text(), "apply_move");
  EXPECT_EQ(Job{Job::ApplyDelete{}}.kind_text(), "apply_delete");
  EXPECT_EQ(Job{Job::RefreshFolder{}}.kind_text(), "refresh_folder");
  EXPECT_EQ(Job{Job::LocalMove{}}.kind_text(), "local_move");
}

TEST(JobKindEncode, InvalidUtf8IsAnEncodingError) {
  // The byte 0xff can't occur in UTF-8, so this path has no JSON form and to_json must return an
  // error instead of broken text.
  auto text = Job{Job::Upload{"/sync/\xff.txt", std::nullopt, std::nullopt}}.to_json();
  ASSERT_FALSE(text.has_value());
  EXPECT_NE(text.error().full_message().find("encoding job payload"), std::string::npos);
}

TEST(JobKindDecode, AcceptedForms) {
  // Key order and outer whitespace don't matter, and keys the kind doesn't use are skipped unread:
  // local_path may even be a number in a download. A missing optional field means the same as
  // null. The array form lists the kind first, then the fields in their written order.
  const std::vector<std::pair<std::string, Job>> cases = {
      {R"({"item_ulid":"I","kind":"download"})", Job{Job::Download{"I"}}},
      {" \t\r\n{\"kind\":\"download\",\"item_ulid\":\"I\"} \n", Job{Job::Download{"I"}}},
      {R"({"kind":"download","item_ulid":"I","extra":{"x":[1,2]},"local_path":5})",
       Job{Job::Download{"I"}}},
      {R"({"kind":"refresh_folder"})", Job{Job::RefreshFolder{std::nullopt}}},
      {R"({"kind":"upload","local_path":"/a"})",
       Job{Job::Upload{"/a", std::nullopt, std::nullopt}}},
      {R"({"kind":"upload","local_path":"/a","target_item_ulid":null,"folder_ulid":"F"})",
       Job{Job::Upload{"/a", std::nullopt, "F"}}},
      {R"(["download","I"])", Job{Job::Download{"I"}}},
      {R"(["upload","/a",null,"F"])", Job{Job::Upload{"/a", std::nullopt, "F"}}},
      {R"(["refresh_folder",null])", Job{Job::RefreshFolder{std::nullopt}}},
  };
  for (const auto& [text, want] : cases) {
    auto job = Job::from_json(text);
    ASSERT_TRUE(job.has_value()) << text << ": " << job.error().full_message();
    EXPECT_EQ(*job, want) << text;
  }
}

TEST(JobKindDecode, RejectionsNameTheProblem) {
  // Each row pairs an input with a fragment of its message. Kinds are case-sensitive, and a
  // repeated key is refused even when both values are equal. An array must be complete:
  // refresh_folder may drop its folder in an object but not in an array. Broken syntax, trailing
  // text and empty input are reported by position.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"item_ulid":"I"})", "missing field `kind`"},
      {R"({"kind":"download","kind":"download","item_ulid":"I"})", "duplicate field `kind`"},
      {R"({"kind":"Download","item_ulid":"I"})",
       "unknown variant `Download`, expected one of `download`, `upload`, `apply_move`, "
       "`apply_delete`, `refresh_folder`, `local_move`"},
      {R"({"kind":5,"item_ulid":"I"})", "expected a kind text"},
      {R"({"kind":"download"})", "missing field `item_ulid`"},
      {R"({"kind":"apply_move"})", "missing field `item_ulid`"},
      {R"({"kind":"apply_delete","item_ulid":null})", "expected a string"},
      {R"({"kind":"upload"})", "missing field `local_path`"},
      {R"({"kind":"upload","local_path":"/a","folder_ulid":"F","folder_ulid":"G"})",
       "duplicate field `folder_ulid`"},
      {R"({"kind":"download","item_ulid":"I","item_ulid":"J"})", "duplicate field `item_ulid`"},
      {R"({"kind":"download","item_ulid":7})", "expected a string"},
      {R"({"kind":"upload","local_path":"/a","target_item_ulid":{}})", "expected a string"},
      {R"("download")", "expected a JobKind object"},
      {R"(null)", "expected a JobKind object"},
      {R"(true)", "expected a JobKind object"},
      {R"(12)", "expected a JobKind object"},
      {R"({"kind":"download","item_ulid":"I"} x)", "line 1 column"},
      {R"({"kind":"download","item_ulid":"I")", "line 1 column"},
      {R"(["download"])", "invalid length"},
      {R"(["download","I","J"])", "invalid length"},
      {R"(["upload","/a",null])", "invalid length"},
      {R"(["refresh_folder"])", "invalid length"},
      {R"(["nope","I"])", "unknown variant `nope`"},
      {R"([])", "invalid length"},
      {"", "line 1 column"},
  };
  for (const auto& [text, want] : cases) {
    auto job = Job::from_json(text);
    ASSERT_FALSE(job.has_value()) << text;
    EXPECT_NE(job.error().full_message().find(want), std::string::npos)
        << text << " gave: " << job.error().full_message();
    // The typed cause must stay reachable behind the message, whichever way decoding failed.
    EXPECT_NE(job.error().find<ovra_core::json::DecodeError>(), nullptr) << text;
  }
}

TEST(JobKindDecode, ErrorsCarryTheirPosition) {
  // The newline after the comma puts the wrong value, 3, on the second line, and lines count from
  // 1.
  auto job = Job::from_json("{\"kind\":\"download\",\n\"item_ulid\":3}");
  ASSERT_FALSE(job.has_value());
  const auto* e = job.error().find<ovra_core::json::DecodeError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->line, 2u);
}

}  // namespace
}  // namespace ovra_state
