/*
 * Feeds short JSON texts to the decoder for each record type and checks the resulting fields or
 * the exact error text; for a few types it also checks the JSON that to_json writes back. Records
 * are read both as objects, where keys may come in any order and unknown keys are skipped, and as
 * arrays, where position decides the field. The cases separate an absent key from an explicit
 * null, since several fields accept the first and refuse the second. Helper functions build deeply
 * nested replies so that the nesting limits can be tested on both sides of their edge. The last
 * test covers the rule that decides whether another page is requested.
 */
#include "ovra_api/records.h"

#include <gtest/gtest.h>

#include <string>

namespace ovra_api {
namespace {

using ovra_core::json::decode;
using ovra_core::timestamp::to_store_text;

// Folds a decode into one string so that a single EXPECT_EQ covers both outcomes: "ok" on success,
// otherwise only the error's `what` part. The fuller to_string() text is left out of the
// comparison, so these expectations do not depend on whatever else it adds.
template <class T>
std::string err(std::string_view text) {
  auto r = decode<T>(text);
  return r ? "ok" : r.error().what;
}

TEST(ItemRecord, MinimalObjectLeavesOptionalsEmpty) {
  // Holds just the four keys the object form insists on. Dropping one of them gives a "missing
  // field" error, while the other eight fields may be left out.
  auto item = decode<Item>(R"({"ulid":"01A","name":"a.txt","size_bytes":12,"version_number":3})");
  ASSERT_TRUE(item) << item.error().to_string();
  EXPECT_EQ(item->ulid, "01A");
  EXPECT_EQ(item->size_bytes, 12);
  EXPECT_EQ(item->version_number, 3);
  // One combined check: a single optional that holds a value makes the whole expression true and
  // fails the test.
  EXPECT_FALSE(item->mime_type || item->extension || item->folder_ulid || item->created_by ||
               item->created_at || item->updated_at || item->thumbnail_url || item->lock);
}

TEST(ItemRecord, FullObject) {
  // Covers three points besides the plain values: an explicit null leaves an optional empty, a
  // negative size is accepted, and the unknown key `extra` is skipped together with its nested
  // content.
  auto item = decode<Item>(R"({
    "ulid":"01A","name":"a.txt","mime_type":null,"size_bytes":-1,"extension":"txt",
    "folder_ulid":"01F","created_by":{"id":7,"name":"Eva"},"created_at":"1970-01-02T00:00:01Z",
    "updated_at":"2024-05-01T10:00:00+02:00","thumbnail_url":"https://x/t.png","version_number":9,
    "lock":{"locked_by":{"id":42,"name":"Max"},"expires_at":"2024-05-01T10:00:00Z"},
    "extra":[{"deep":[1,2,3]}]})");
  ASSERT_TRUE(item) << item.error().to_string();
  EXPECT_FALSE(item->mime_type);
  EXPECT_EQ(item->size_bytes, -1);
  EXPECT_EQ(item->created_by, (Actor{7, "Eva"}));
  // The offset is normalised to UTC when written as store text: 10:00 at +02:00 becomes 08:00 at
  // +00:00.
  EXPECT_EQ(to_store_text(*item->updated_at), "2024-05-01T08:00:00+00:00");
  // One full day plus one second after the epoch: 86400 + 1 = 86401.
  EXPECT_EQ(ovra_core::timestamp::to_unix_seconds(*item->created_at), 86401);
  ASSERT_TRUE(item->lock);
  EXPECT_EQ(item->lock->locked_by.id, 42);
  // The lock object names neither `is_own` nor `item_ulid`, so the flag falls back to false and
  // the optional stays empty.
  EXPECT_FALSE(item->lock->is_own);
  EXPECT_FALSE(item->lock->item_ulid);
}

TEST(ItemRecord, DecodeErrors) {
  struct Case {
    const char* text;
    const char* what;
  };
  // Each row pins one message. Duplicates are detected by key and not by value, so a second
  // `"lock":null` still fails. Keys are case-sensitive: `Name` counts as unknown, and `name` is
  // then reported missing. Integers are strict: 12.0 is refused although it is whole, and
  // 9223372036854775808 is 2^63, one more than an i64 can hold. A date-time needs both a time and
  // an offset. In the array rows, four elements fail at position 10 and not at 4, because
  // positions 4 to 9 may be absent, whereas two elements already fail at position 2.
  const Case cases[] = {
      {R"({"ulid":"a","name":"b","name":"c","size_bytes":1,"version_number":1})",
       "duplicate field `name`"},
      {R"({"ulid":"a","name":"b","size_bytes":1,"version_number":1,"lock":null,"lock":null})",
       "duplicate field `lock`"},
      {R"({"size_bytes":1,"version_number":1})", "missing field `ulid`"},
      {R"({"ulid":"a","Name":"b","size_bytes":1,"version_number":1})", "missing field `name`"},
      {R"({"ulid":"a","name":"b","size_bytes":"12","version_number":1})",
       "invalid type: string \"12\", expected i64"},
      {R"({"ulid":"a","name":"b","size_bytes":12.0,"version_number":1})",
       "invalid type: floating point `12.0`, expected i64"},
      {R"({"ulid":"a","name":"b","size_bytes":9223372036854775808,"version_number":1})",
       "number out of range: integer `9223372036854775808`, expected i64"},
      {R"({"ulid":"a","name":"b","size_bytes":1,"version_number":1,
          "updated_at":"2024-05-01T10:00:00"})",
       "invalid date-time \"2024-05-01T10:00:00\": invalid offset"},
      {R"({"ulid":"a","name":"b","size_bytes":1,"version_number":1,"updated_at":"2024-05-01"})",
       "invalid date-time \"2024-05-01\": missing time separator"},
      {R"({"ulid":"a","name":"b","size_bytes":1,"version_number":1,"updated_at":5})",
       "invalid type: integer `5`, expected an RFC 3339 date and time"},
      {R"({"ulid":"a","name":"b","size_bytes":1,"version_number":1,"created_by":{"name":"x"}})",
       "missing field `id`"},
      {R"(["a","b",null,12])",
       "invalid length 4: array too short, no element at position 10, expected struct Item with 12 "
       "elements"},
      {R"(["a","b"])",
       "invalid length 2: array too short, no element at position 2, expected struct Item with 12 "
       "elements"},
      {R"("a")", "invalid type: string \"a\", expected struct Item"},
      {R"({"ulid":"a","name":"b","size_bytes":1,"version_number":1} x)", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  // Streams the input text so that a failure names the row it came from.
  for (const auto& c : cases) EXPECT_EQ(err<Item>(c.text), c.what) << c.text;
}

TEST(ItemRecord, ArrayForm) {
  // Eleven elements: `version_number` sits at position 10, and only the trailing `lock` at
  // position 11 is left out, which is allowed.
  auto item = decode<Item>(R"(["a","b",null,12,null,null,null,null,null,null,3])");
  ASSERT_TRUE(item) << item.error().to_string();
  EXPECT_EQ(item->version_number, 3);
  EXPECT_FALSE(item->lock);
  // Thirteen elements are one more than the record has, so the surplus is an error, unlike an
  // unknown key in an object, which is skipped.
  EXPECT_FALSE(decode<Item>(R"(["a","b",null,12,null,null,null,null,null,null,3,null,1])"));
}

TEST(LockActorVersion, DefaultsAndRequiredKeys) {
  // Leaving out `is_own` is fine, but the next case shows that an explicit null is not: the
  // default applies to an absent key only.
  EXPECT_EQ(err<Lock>(R"({"locked_by":{"id":1,"name":"a"},"expires_at":"2024-01-01T00:00:00Z"})"),
            "ok");
  EXPECT_EQ(err<Lock>(R"({"locked_by":{"id":1,"name":"a"},"is_own":null,
                          "expires_at":"2024-01-01T00:00:00Z"})"),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(err<Lock>(R"({"locked_by":{"id":1,"name":"a"}})"), "missing field `expires_at`");
  // Both required keys are missing here and the error names `locked_by`, so the expected text
  // depends on the order in which missing fields are checked.
  EXPECT_EQ(err<Lock>(R"({})"), "missing field `locked_by`");
  EXPECT_EQ(err<Actor>(R"({"name":"a"})"), "missing field `id`");
  EXPECT_EQ(err<Actor>(R"({"id":"1","name":"a"})"), "invalid type: string \"1\", expected i64");

  // The timestamp reader also takes a space in place of `T` and a `UTC` suffix in place of a
  // numeric offset.
  auto v = decode<ItemVersion>(
      R"({"version_number":2,"size_bytes":5,"sha256":"ab","created_at":"2024-01-01 00:00:00UTC"})");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_FALSE(v->comment);
  EXPECT_FALSE(v->created_by);
  EXPECT_FALSE(v->is_current);
  EXPECT_EQ(err<ItemVersion>(R"({"version_number":2,"size_bytes":5,"sha256":"ab"})"),
            "missing field `created_at`");
  auto list = decode<std::vector<ItemVersion>>("[]");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(err<std::vector<Item>>(R"({"ulid":"a"})"), "invalid type: map, expected a sequence");
  // One bad element fails the whole list: the first item is complete, yet the missing `ulid` of
  // the second is what comes back.
  EXPECT_EQ(err<std::vector<Item>>(
                R"([{"ulid":"a","name":"b","size_bytes":1,"version_number":1},{"name":"c"}])"),
            "missing field `ulid`");
}

TEST(FolderRecords, FolderCountsAndFlags) {
  // `items_count` reads null as 0, the same result as an absent count, while the boolean
  // `system_generated` refuses null further down. The JSON key `private` fills the member
  // `is_private`.
  auto f = decode<Folder>(R"({"ulid":"f","name":"n","items_count":null,"private":true})");
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_EQ(f->items_count, 0);
  EXPECT_EQ(f->children_count, 0);
  EXPECT_TRUE(f->is_private);
  EXPECT_FALSE(f->parent_ulid);
  EXPECT_EQ(err<Folder>(R"({"ulid":"f","name":"n","items_count":1.5})"),
            "invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(err<Folder>(R"({"parent_ulid":null})"), "missing field `ulid`");
  EXPECT_EQ(err<Folder>(R"({"ulid":"f","ulid":"f","name":"n"})"), "duplicate field `ulid`");
  EXPECT_EQ(err<Folder>(R"({"ulid":"f","name":"n","system_generated":null})"),
            "invalid type: null, expected a boolean");
}

TEST(FolderRecords, TreeNodes) {
  // The shortest array a node accepts: `ulid` and `name` are required, and the three positions
  // after them take their defaults.
  auto n = decode<FolderTreeNode>(R"(["u","n"])");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->children.empty());
  EXPECT_FALSE(n->has_children);
  EXPECT_EQ(err<FolderTreeNode>(R"(["u"])"),
            "invalid length 1: array too short, no element at position 1, expected struct "
            "FolderTreeNode with 5 elements");
  EXPECT_EQ(err<FolderTreeNode>(R"({"ulid":"u","name":"n","children":null})"),
            "invalid type: null, expected a sequence");
  auto tree = decode<FolderTreeNode>(
      R"({"ulid":"a","name":"A","has_children":true,"children":[{"ulid":"b","name":"B"}]})");
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->children.size(), 1u);
  EXPECT_EQ(tree->children[0].ulid, "b");
}

// A reply {"data":[ node ]} whose tree is `levels` deep, every node with a children array.
std::string tree_reply(int levels) {
  std::string s = R"({"data":[)";
  // Each level opens one object and one array, and the second loop closes them in reverse. With
  // levels = 1 the result is {"data":[{"ulid":"u","name":"n","children":[]}]}.
  for (int i = 0; i < levels; ++i) s += R"({"ulid":"u","name":"n","children":[)";
  for (int i = 0; i < levels; ++i) s += "]}";
  return s + "]}";
}

TEST(FolderRecords, TreeDepthLimit) {
  // The reply itself nests two deep (object and `data` array) and each level adds two more, so 62
  // levels make 2 + 2*62 = 126 and pass, while 63 make 128 and are refused. An odd depth cannot be
  // built this way; the payload test further down covers 127.
  EXPECT_TRUE(decode<ListResponse<FolderTreeNode>>(tree_reply(62)));
  auto deep = decode<ListResponse<FolderTreeNode>>(tree_reply(63));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().what, "recursion limit exceeded");
}

TEST(FolderRecords, TreeNodesKeepTheRecordRules) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: decodes
  };
  // The same rules on duplicates, required keys, surplus elements and skipped keys must hold at
  // the root and inside children. Array nodes take the order ulid, name, children, has_children,
  // system_generated. The last text ends right after a complete child, so the reader is still
  // inside the `children` list when the input runs out.
  const Case cases[] = {
      {R"({"ulid":"u","ulid":"v","name":"n"})", "duplicate field `ulid`"},
      {R"({"ulid":"u","children":[]})", "missing field `name`"},
      {R"({"ulid":"u","name":"n","children":[{"name":"c"}]})", "missing field `ulid`"},
      {R"(["u","n",[["c","C",[],true]],false,true])", nullptr},
      {R"(["u","n",[],false,true,1])",
       "invalid length: more than 5 elements, expected struct FolderTreeNode with 5 elements"},
      {R"({"ulid":"u","name":"n","extra":[[[{"a":[1,{"b":null}]}]]]})", nullptr},
      {R"({"ulid":"u","name":"n","children":[7]})",
       "invalid type: integer `7`, expected struct FolderTreeNode"},
      {R"({"ulid":"u","name":"n","has_children":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"ulid":"u","name":"n","children":[{"ulid":"c","name":"C"})", "EOF while parsing a list"},
  };
  for (const auto& c : cases) {
    // Attaches the row's JSON to a failure from any check in this pass of the loop, including the
    // ASSERT, which ends the test at once.
    SCOPED_TRACE(c.json);
    auto node = decode<FolderTreeNode>(c.json);
    if (c.error) {
      ASSERT_FALSE(node);
      EXPECT_EQ(node.error().what, c.error);
    } else {
      EXPECT_TRUE(node) << node.error().to_string();
    }
  }
  // Decodes an accepted row again to check where the values land: the final `true` belongs to the
  // root's `system_generated`, and the child's fourth element to its `has_children`.
  auto arrays = decode<FolderTreeNode>(R"(["u","n",[["c","C",[],true]],false,true])");
  ASSERT_TRUE(arrays);
  EXPECT_TRUE(arrays->system_generated);
  ASSERT_EQ(arrays->children.size(), 1u);
  EXPECT_EQ(arrays->children[0].name, "C");
  EXPECT_TRUE(arrays->children[0].has_children);
}

// Real trees can be deep; their reader allows it without recursing per level.
TEST(FolderRecords, DeepTreesDecodeUnderTheirOwnLimit) {
  // The second argument replaces the default nesting limit. 2000 levels nest 2 + 2*2000 = 4002
  // deep and must pass; the 2100 levels below reach 4202 and must fail, so the constant has to
  // stay between these two.
  auto deep = decode<ListResponse<FolderTreeNode>>(tree_reply(2'000), kFolderTreeMaxDepth);
  ASSERT_TRUE(deep) << deep.error().to_string();
  const FolderTreeNode* node = &deep->data.at(0);
  int levels = 1;
  // Follows the first child down in a loop. The innermost node has an empty `children` array,
  // which ends the walk, and counting starts at 1 for the root.
  while (!node->children.empty()) {
    node = &node->children[0];
    ++levels;
  }
  EXPECT_EQ(levels, 2'000);
  auto deeper = decode<ListResponse<FolderTreeNode>>(tree_reply(2'100), kFolderTreeMaxDepth);
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().what, "recursion limit exceeded");
}

TEST(ChangeFeed, EventsAndPayloads) {
  // The first event leaves out `actor` and `payload`, the second sends `actor` as null; both give
  // an empty actor, and the absent payload reads as JSON null.
  auto page = decode<ChangesResponse>(R"({"data":[
      {"id":1,"type":"item.updated","occurred_at":"2024-05-01T10:00:00+02:00"},
      {"id":2,"type":"whatever","item_ulid":"i","actor":null,"payload":{"a":[1,-2,3.5,"x"]},
       "occurred_at":"2024-05-01T10:00:00Z"}],
      "next_cursor":77,"has_more":true})");
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(page->data.size(), 2u);
  EXPECT_TRUE(page->data[0].payload.is_null());
  EXPECT_FALSE(page->data[0].actor);
  EXPECT_EQ(to_store_text(page->data[0].occurred_at), "2024-05-01T08:00:00+00:00");
  EXPECT_EQ(page->data[1].payload["a"][2], 3.5);
  EXPECT_EQ(page->next_cursor, 77);

  // The cursor is strict: neither null nor a number in quotes is taken as an i64, so a malformed
  // page fails to decode instead of yielding a default position.
  EXPECT_EQ(err<ChangesResponse>(R"({"data":[],"next_cursor":null,"has_more":false})"),
            "invalid type: null, expected i64");
  EXPECT_EQ(err<ChangesResponse>(R"({"data":[],"next_cursor":"5","has_more":false})"),
            "invalid type: string \"5\", expected i64");
  EXPECT_EQ(err<ChangesResponse>(R"({"data":[{"id":1,"type":"t","actor":{"id":1},
            "occurred_at":"2024-05-01T10:00:00Z"}],"next_cursor":1,"has_more":false})"),
            "missing field `name`");
  // The nulls at positions 2 to 5 are accepted, so the failure comes from the required
  // `occurred_at` at position 6.
  EXPECT_EQ(err<ChangeEvent>(R"([1,"t",null,null,null,null])"),
            "invalid length 6: array too short, no element at position 6, expected struct "
            "ChangeEvent with 7 elements");
  EXPECT_EQ(err<DataResponse<Cursor>>(R"({"data":{}})"), "missing field `cursor`");
  // The page's own `data` is its event list, not a further envelope.
  EXPECT_EQ(err<ChangesResponse>(R"({"data":{"data":[],"next_cursor":1,"has_more":false}})"),
            "invalid type: map, expected a sequence");
}

// Places `depth` nested empty arrays in the payload of a single event, unquoted, so they count as
// real JSON nesting. A depth of 2 gives "[[]]".
std::string payload_page(int depth) {
  std::string p(static_cast<size_t>(depth), '[');
  p += std::string(static_cast<size_t>(depth), ']');
  return R"({"data":[{"id":1,"type":"t","payload":)" + p +
         R"(,"occurred_at":"2024-05-01T10:00:00Z"}],"next_cursor":1,"has_more":false})";
}

TEST(ChangeFeed, PayloadNestingCountsTheWholeReply) {
  // The payload starts below three open levels: the reply object, the `data` array and the event
  // object. So 3 + 124 = 127 is accepted and 3 + 125 = 128 is refused, which shows that the
  // payload gets no separate allowance.
  EXPECT_TRUE(decode<ChangesResponse>(payload_page(124)));
  auto deep = decode<ChangesResponse>(payload_page(125));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().what, "recursion limit exceeded");
}

TEST(DeviceRecords, PairingLoginAndSubscriptions) {
  auto pair = decode<DataResponse<DevicePairResponse>>(R"({"data":{"token":"secret-t",
      "device":{"id":"d1","name":"PC","device_os":"linux","device_hostname":"h"}}})");
  ASSERT_TRUE(pair) << pair.error().to_string();
  EXPECT_TRUE(pair->data.device.scopes.empty());
  EXPECT_FALSE(pair->data.device.app_version);
  auto no_device = decode<DevicePairResponse>(R"({"token":"secret-t"})");
  ASSERT_FALSE(no_device);
  EXPECT_EQ(no_device.error().what, "missing field `device`");
  // The token was in the input before decoding failed; the full error text must not repeat it,
  // since such texts may end up in logs.
  EXPECT_EQ(no_device.error().to_string().find("secret-t"), std::string::npos);
  EXPECT_EQ(err<DeviceInfo>(R"({"id":5,"name":"a","device_os":"b","device_hostname":"c"})"),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(err<DeviceInfo>(
                R"({"id":"5","name":"a","device_os":"b","device_hostname":"c","scopes":null})"),
            "invalid type: null, expected a sequence");

  // `expires_at` is kept as plain text here, so "soon" decodes; the field of the same name in Lock
  // is parsed as a date-time.
  auto login = decode<WebLoginResponse>(R"({"login_url":"https://x/l","expires_at":"soon"})");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->expires_at, "soon");

  struct SubCase {
    const char* text;
    std::optional<std::string> folder;
    bool include;
  };
  // Subfolders are included unless the reply says otherwise, and an absent folder and a null one
  // read the same.
  const SubCase subs[] = {
      {R"({})", std::nullopt, true},
      {R"({"folder_ulid":null,"include_subfolders":false})", std::nullopt, false},
      {R"(["f1"])", "f1", true},
  };
  for (const auto& c : subs) {
    auto s = decode<Subscription>(c.text);
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(s->folder_ulid, c.folder);
    EXPECT_EQ(s->include_subfolders, c.include);
  }
  // An empty folder is written as an explicit null and not left out, unlike the unset optionals of
  // CreateUploadRequest.
  EXPECT_EQ(to_json(Subscription{}).dump(), R"({"folder_ulid":null,"include_subfolders":true})");
  // An empty array fails although an empty object decodes: in array form the first position must
  // be present even though the key is optional.
  EXPECT_EQ(err<Subscription>("[]"),
            "invalid length 0: array too short, no element at position 0, expected struct "
            "Subscription with 2 elements");
  EXPECT_EQ(err<Subscription>(R"({"include_subfolders":null})"),
            "invalid type: null, expected a boolean");

  auto replaced = decode<SubscriptionsReplaced>(R"({"data":[{"folder_ulid":"f"}]})");
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->rejected.empty());
  // Rejected entries may be any JSON, here an object, a string and a number, and must come back
  // out unchanged and in order.
  auto rejected = decode<SubscriptionsReplaced>(R"({"data":[],"rejected":[{"a":1},"x",3]})");
  ASSERT_TRUE(rejected);
  EXPECT_EQ(to_json(*rejected).dump(), R"({"data":[],"rejected":[{"a":1},"x",3]})");
  EXPECT_EQ(err<SubscriptionsReplaced>(R"({"rejected":[]})"), "missing field `data`");
  EXPECT_EQ(err<SubscriptionsReplaced>(R"({"data":{"data":[]}})"),
            "invalid type: map, expected a sequence");
}

TEST(UploadRecords, StateAndRequest) {
  auto s = decode<UploadState>(
      R"({"upload_id":"u","status":"pending","chunk_size_bytes":8,"total_chunks":2})");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_TRUE(s->missing_chunks.empty());
  EXPECT_FALSE(s->item || s->was_conflict || s->error_code);
  EXPECT_EQ(err<UploadState>(R"({"upload_id":"u","status":"pending","chunk_size_bytes":8,
                                 "total_chunks":2,"missing_chunks":null})"),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(err<UploadState>(R"(["u","pending",null,null,8])"),
            "invalid length 5: array too short, no element at position 5, expected struct "
            "UploadState with 15 elements");
  // Positions 6 and 7 hold two separate lists; only the second, [1], is `missing_chunks`. The
  // remaining seven of the fifteen positions may be absent.
  auto arr = decode<UploadState>(R"(["u","pending",null,null,8,2,[0],[1]])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->missing_chunks, std::vector<int64_t>{1});

  CreateUploadRequest r;
  r.filename = "a.txt";
  r.size = 5;
  r.sha256 = "ab";
  r.chunk_size = 8;
  // Unset optionals produce no key at all. The comparison is on the dumped text, so key order
  // counts too: in the fuller request below, the optional keys come before `chunk_size`.
  EXPECT_EQ(to_json(r).dump(), R"({"filename":"a.txt","size":5,"sha256":"ab","chunk_size":8})");
  r.mime = "text/plain";
  r.folder_ulid = "f";
  r.target_item_ulid = "t";
  // A negative value is still a set value, so it is written and not treated as absent.
  r.parent_version_id = -1;
  EXPECT_EQ(to_json(r).dump(),
            R"({"filename":"a.txt","size":5,"sha256":"ab","mime":"text/plain","folder_ulid":"f",)"
            R"("target_item_ulid":"t","parent_version_id":-1,"chunk_size":8})");
}

TEST(Envelopes, DataListPaginated) {
  EXPECT_EQ(err<DataResponse<Item>>("{}"), "missing field `data`");
  EXPECT_EQ(err<DataResponse<Item>>(R"({"data":null})"),
            "invalid type: null, expected struct Item");
  EXPECT_EQ(err<DataResponse<Cursor>>("[]"),
            "invalid length 0: array too short, no element at position 0, expected struct "
            "DataResponse with 1 elements");
  EXPECT_EQ(err<DataResponse<Cursor>>(R"([{"cursor":1}])"), "ok");
  // Unknown keys beside `data` and whitespace after the closing brace are fine; the next case
  // shows that any other trailing text is an error.
  EXPECT_EQ(err<DataResponse<Cursor>>(R"({"data":{"cursor":1},"x":[1,{"y":null}]} )"), "ok");
  EXPECT_EQ(err<DataResponse<Cursor>>(R"({"data":{"cursor":1}} x)"), "trailing characters");
  EXPECT_EQ(err<ListResponse<Item>>(R"({"data":null})"), "invalid type: null, expected a sequence");
  EXPECT_EQ(err<DataResponse<Cursor>>("5"),
            "invalid type: integer `5`, expected struct DataResponse");

  auto p = decode<Paginated<Item>>(R"({"data":[]})");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->meta);
  // Both the envelope and its meta are given as arrays. Only the first two numbers of the meta are
  // present, and the other two default to 0.
  auto pm = decode<Paginated<Item>>(R"([[], [2, 3]])");
  ASSERT_TRUE(pm) << pm.error().to_string();
  EXPECT_EQ(pm->meta, (PageMeta{2, 3, 0, 0}));
  EXPECT_EQ(err<Paginated<Item>>(R"({"data":[],"meta":{"current_page":null}})"),
            "invalid type: null, expected i64");
  // An empty meta object gives a present PageMeta of defaults, whereas an absent `meta` leaves the
  // optional empty.
  EXPECT_EQ(decode<Paginated<Item>>(R"({"data":[],"meta":{}})")->meta, PageMeta{});
}

TEST(Envelopes, PagingStopRule) {
  struct Case {
    std::optional<PageMeta> meta;
    bool next;
  };
  // Another page follows only when a meta is present and its first number is less than its second:
  // 2 < 3 continues, 3 and 3 stops. The row with 4 and 3 rules out a plain inequality test, which
  // would keep paging past the end, and -1 with 0 shows that negative input gets no special
  // treatment.
  const Case cases[] = {
      {std::nullopt, false},
      {PageMeta{}, false},
      {PageMeta{2, 3, 100, 250}, true},
      {PageMeta{3, 3, 100, 250}, false},
      {PageMeta{-1, 0, 0, 0}, true},
      {PageMeta{4, 3, 0, 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_next_page(c.meta), c.next);
}

}  // namespace
}  // namespace ovra_api
