// Requests that a real service refuses: bodies of the wrong media type or shape, values of the
// wrong kind, keys left out or sent as null, numbers written oddly, Range headers that are no
// byte ranges. Each refusal is a 4xx with a JSON body that says why.
#include <gmock/gmock.h>

#include <limits>

#include "fixture.h"

namespace ovra_fake::testing {
namespace {

// Sends requests with one thing wrong each to a started service and checks the status, the JSON
// reason and that the model did not change. A Refusal is one row of a table: the loop fills its
// placeholders with the ids made in SetUp, sends it through the fixture's call() and compares the
// answer. Two further tests cover what the request log keeps of a bad Range header, and the
// unusual forms that must still be accepted. The ids exist only after SetUp, so the rows carry
// placeholders instead of values.
struct Refusal {
  std::string name;
  std::string method;
  std::string path;  // "{item}", "{folder}" and "{upload}" are filled in
  std::string body;
  std::string content_type;
  httplib::Headers headers;
  int status;
  std::string error;  // the "error" member expected, or empty for any
};

class StrictTest : public FakeServiceTest {
 protected:
  // The base comes first: it starts the service and gets the token that send_json() below sends.
  void SetUp() override {
    FakeServiceTest::SetUp();
    folder = svc.create_folder("Docs");
    item = svc.create_item(folder, "a.txt", "abcdef");
    svc.set_chunk_size(4);
    // The session announces the same 6 bytes that a.txt holds, so size and digest fit together.
    // With chunks of 4 it expects two, of 4 and 2 bytes, and stays open because none is sent here.
    Json create{{"filename", "n.txt"},
                {"size", 6},
                {"sha256", svc.item(item)->sha256},
                {"folder_ulid", folder},
                {"chunk_size", 4}};
    upload = send_json("POST", "/api/v2/files/uploads", create).json()["data"]["upload_id"];
  }

  // Works on its own copy, for paths and bodies alike. Text without a known placeholder comes back
  // as it was, such as the broken body "{name".
  std::string fill(std::string path) const {
    for (const auto& [key, value] :
         {std::pair{std::string("{item}"), item}, {"{folder}", folder}, {"{upload}", upload}}) {
      // Searches from the start after each replacement until none is left. This ends because the
      // ids put in do not contain a placeholder themselves.
      for (auto at = path.find(key); at != std::string::npos; at = path.find(key)) {
        path.replace(at, key.size(), value);
      }
    }
    return path;
  }

  // Starts from a full body and replaces or adds only the given keys, so a refusal points at the
  // change. {"size": 1.0} turns 1 into 1.0, while parent_version_id is added as a new key. The
  // item's placeholder stays in until fill() runs on the dumped text.
  static Json upload_body(Json changes) {
    Json b{{"filename", "u.txt"},
           {"size", 1},
           {"sha256", std::string(64, 'a')},
           {"target_item_ulid", "{item}"},
           {"chunk_size", 4}};
    for (auto& [k, v] : changes.items()) b[k] = v;
    return b;
  }

  std::string folder;
  std::string item;
  std::string upload;
};

TEST_F(StrictTest, MalformedRequestsAreRefusedWithAJsonReason) {
  const std::string kJson = "application/json";
  const std::string kItem = "/api/v2/files/items/{item}";
  // This is 18446744073709551615: it fits an unsigned 64-bit number but lies above the signed
  // maximum of 9223372036854775807.
  const std::string kBig = std::to_string(std::numeric_limits<uint64_t>::max());
  // The statuses follow the kind of mistake: 415 for the media type, 400 for a body that does not
  // parse, 422 for a missing or unfit value and 416 for a Range. The text/plain rows carry
  // well-formed JSON, so only the type can be the cause.
  const Refusal cases[] = {
      {"rename without name", "PATCH", kItem, R"({"folder_ulid":"{folder}"})", kJson, {}, 422, ""},
      {"name of another kind", "PATCH", kItem, R"({"name":5})", kJson, {}, 422, ""},
      {"folder_ulid null",
       "PATCH",
       kItem,
       R"({"name":"a.txt","folder_ulid":null})",
       kJson,
       {},
       422,
       ""},
      {"rename as text/plain",
       "PATCH",
       kItem,
       R"({"name":"b.txt"})",
       "text/plain",
       {},
       415,
       "unsupported_media_type"},
      {"rename as a form",
       "PATCH",
       kItem,
       R"({"name":"b.txt"})",
       "application/x-www-form-urlencoded",
       {},
       415,
       "unsupported_media_type"},
      {"body not JSON", "PATCH", kItem, "{name", kJson, {}, 400, "bad_json"},
      {"folder rename without name",
       "PATCH",
       "/api/v2/files/folders/{folder}",
       R"({"parent_ulid":null})",
       kJson,
       {},
       422,
       ""},
      {"batch as text",
       "POST",
       "/api/v2/files/items/batch",
       R"({"ids":[]})",
       "text/plain",
       {},
       415,
       ""},
      {"subscriptions as text",
       "PUT",
       "/api/v2/sync/subscriptions",
       R"({"subscriptions":[]})",
       "text/plain",
       {},
       415,
       ""},
      {"upload with a null key",
       "POST",
       "/api/v2/files/uploads",
       upload_body(Json{{"parent_version_id", nullptr}}).dump(),
       kJson,
       {},
       422,
       ""},
      {"upload size beyond 64 bits",
       "POST",
       "/api/v2/files/uploads",
       R"({"filename":"u.txt","size":)" + kBig + R"(,"sha256":")" + std::string(64, 'a') +
           R"(","target_item_ulid":"{item}","chunk_size":4})",
       kJson,
       {},
       422,
       ""},
      {"upload size as fraction",
       "POST",
       "/api/v2/files/uploads",
       upload_body(Json{{"size", 1.0}}).dump(),
       kJson,
       {},
       422,
       ""},
      {"chunk sent as JSON",
       "PUT",
       "/api/v2/files/uploads/{upload}/chunks/0",
       "abcd",
       kJson,
       {{"Content-SHA256", "88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589"}},
       415,
       "unsupported_media_type"},
      {"chunk index with a plus",
       "PUT",
       "/api/v2/files/uploads/{upload}/chunks/+0",
       "abcd",
       "application/octet-stream",
       {{"Content-SHA256", "88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589"}},
       422,
       ""},
      {"download without stream", "GET", kItem + "/download", "", "", {}, 422, ""},
      {"download with stream=0", "GET", kItem + "/download?stream=0", "", "", {}, 422, ""},
      {"Range of another unit",
       "GET",
       kItem + "/download?stream=1",
       "",
       "",
       {{"Range", "pages=1-2"}},
       416,
       "bad_range"},
      {"Range that is no range",
       "GET",
       kItem + "/download?stream=1",
       "",
       "",
       {{"Range", "bytes=abc"}},
       416,
       "bad_range"},
      {"since with a plus", "GET", "/api/v2/sync/changes?since=+1", "", "", {}, 422, ""},
      {"since as fraction", "GET", "/api/v2/sync/changes?since=1.0", "", "", {}, 422, ""},
      {"page with a plus",
       "GET",
       "/api/v2/files/folders/{folder}/items?page=+1",
       "",
       "",
       {},
       422,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = fill(c.body);
    httplib::Headers headers = c.headers;
    // An empty content type means the fixture's default, since passing "" would replace that
    // default. The rows that leave it empty are GETs without a body, for which call() sends no
    // Content-Type header.
    auto a = c.content_type.empty()
                 ? call(c.method, fill(c.path), body, headers)
                 : call(c.method, fill(c.path), body, headers, true, c.content_type);
    EXPECT_EQ(a.status, c.status);
    auto j = a.json();
    // Fatal, because looking up a member by name in a value that is no object would throw and hide
    // the body that explains the failure.
    ASSERT_TRUE(j.is_object()) << a.body;
    EXPECT_TRUE(j["message"].is_string());
    if (!c.error.empty()) {
      EXPECT_EQ(j["error"], c.error);
    }
    EXPECT_EQ(a.header("Content-Type"), "application/json");
  }
  // Nothing of it reached the model.
  EXPECT_EQ(svc.item(item)->name, "a.txt");
  EXPECT_EQ(svc.item(item)->folder_ulid, folder);
  // The one session is that of SetUp: the refused uploads opened none, and the refused chunks
  // below left it empty.
  EXPECT_EQ(svc.uploads().size(), 1u);
  EXPECT_TRUE(svc.uploads().at(0).received_chunks.empty());
}

TEST_F(StrictTest, ARangeTheServerCannotParseIsRecordedWithItsStatus) {
  // Drops the requests SetUp made, so the log holds just the download.
  svc.clear_requests();
  auto a = get("/api/v2/files/items/" + item + "/download?stream=1", {{"Range", "bytes=x-"}});
  EXPECT_EQ(a.status, 416);
  // header() gives "" for a header that is absent, so this asks that no Content-Range is sent.
  EXPECT_EQ(a.header("Content-Range"), "");
  // The pattern has no leading slash and no query, and * stands for the item's id.
  auto log = svc.requests("GET", "api/v2/files/items/*/download");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].status, 416);
  EXPECT_EQ(log[0].header("Range"), "bytes=x-");
}

TEST_F(StrictTest, WhatTheClientSendsIsAccepted) {
  // The forms the client writes: charset parameters, every key present, decimal numbers.
  auto renamed = call("PATCH", "/api/v2/files/items/" + item, R"({"name":"b.txt"})", {}, true,
                      "application/json; charset=utf-8");
  EXPECT_EQ(renamed.status, 200);
  // Null is a valid value for this key, unlike the null keys refused in the table above.
  EXPECT_EQ(send_json("POST", "/api/v2/devices/web-login", Json{{"redirect", nullptr}}).status,
            200);
  // A minus sign before zero still reads as a whole number, 0, whereas +1 and 1.0 are refused.
  EXPECT_EQ(get("/api/v2/sync/changes?since=-0").status, 200);
  EXPECT_EQ(get("/api/v2/files/items/" + item + "/download?stream=1").body, "abcdef");
}

}  // namespace
}  // namespace ovra_fake::testing
