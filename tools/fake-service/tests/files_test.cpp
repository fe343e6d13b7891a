// Folders, items, versions, locks and downloads over HTTP.
#include <gmock/gmock.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "fixture.h"

namespace ovra_fake::testing {
namespace {

using ::testing::ElementsAre;

// Checks the file routes over HTTP against a small tree: Docs with Sub inside it, and Archive
// beside Docs. Most tests seed through svc, send a request and then compare the answer with svc's
// own state or with the events appended since a cursor taken beforehand. Names are unique only
// among siblings, so tests that need more folders give them names of their own. Time-dependent
// cases move the service's clock forward instead of waiting.
class FilesTest : public FakeServiceTest {
 protected:
  // The base class sets up first, since the seeding uses svc. The three folders already append
  // events, so tests here count from a cursor they take themselves and not from fixed ids.
  void SetUp() override {
    FakeServiceTest::SetUp();
    docs = svc.create_folder("Docs");
    sub = svc.create_folder("Sub", docs);
    svc.create_folder("Archive");
  }
  std::string docs;
  std::string sub;
};

TEST_F(FilesTest, TreeNestsFoldersSortedByName) {
  auto a = get("/api/v2/files/folders");
  ASSERT_EQ(a.status, 200);
  auto data = a.json()["data"];
  // Only the two root folders are at the top level; Sub appears inside Docs. Docs was created
  // before Archive, so the order seen here comes from sorting and not from creation.
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0]["name"], "Archive");
  EXPECT_EQ(data[0]["has_children"], false);
  EXPECT_EQ(data[1]["name"], "Docs");
  EXPECT_EQ(data[1]["has_children"], true);
  ASSERT_EQ(data[1]["children"].size(), 1u);
  EXPECT_EQ(data[1]["children"][0]["ulid"], sub);
  // A folder without subfolders carries an empty array, not null.
  EXPECT_EQ(data[1]["children"][0]["children"], Json::array());
}

TEST_F(FilesTest, FlatFolderRecordsCarryCounts) {
  svc.create_item(docs, "a.txt", "a");
  svc.create_item(docs, "b.txt", "b");
  auto one = get("/api/v2/files/folders/" + docs);
  ASSERT_EQ(one.status, 200);
  auto f = one.json()["data"];
  EXPECT_EQ(f["name"], "Docs");
  EXPECT_EQ(f["parent_ulid"], nullptr);
  EXPECT_EQ(f["items_count"], 2);
  EXPECT_EQ(f["children_count"], 1);
  EXPECT_EQ(f["system_generated"], false);
  EXPECT_EQ(f["private"], false);

  auto flat = get("/api/v2/files/folders?flat=1");
  ASSERT_EQ(flat.status, 200);
  // The flat form lists Sub beside its parent, hence three entries where the tree has two at the
  // top.
  EXPECT_EQ(flat.json()["data"].size(), 3u);
  EXPECT_EQ(get("/api/v2/files/folders/nope").status, 404);
}

TEST_F(FilesTest, ItemRecordHasTheFieldsTheClientReads) {
  // The upper-case ending matters: the name keeps its case, while the extension is lowered to pdf
  // and the MIME type is still found.
  auto ulid = svc.create_item(docs, "Report.PDF", std::string(1000, 'x'));
  auto a = get("/api/v2/files/items/" + ulid);
  ASSERT_EQ(a.status, 200);
  auto it = a.json()["data"];
  EXPECT_EQ(it["ulid"], ulid);
  EXPECT_EQ(it["name"], "Report.PDF");
  EXPECT_EQ(it["mime_type"], "application/pdf");
  EXPECT_EQ(it["extension"], "pdf");
  EXPECT_EQ(it["size_bytes"], 1000);
  EXPECT_EQ(it["folder_ulid"], docs);
  EXPECT_EQ(it["created_by"], (Json{{"id", kOtherUser}, {"name", "Other User"}}));
  EXPECT_EQ(it["version_number"], 1);
  EXPECT_EQ(it["lock"], nullptr);
  EXPECT_EQ(it["thumbnail_url"], nullptr);
  EXPECT_TRUE(it["created_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(it["sha256"], svc.item(ulid)->sha256);
  EXPECT_EQ(get("/api/v2/files/items/unknown").status, 404);
}

// One paging request against a folder of its own. The count and the two page fields are compared
// only when the status is 200, so the zeros in the 422 rows are mere fillers.
struct PageCase {
  int items;
  std::string query;
  int status;
  size_t count;
  int current_page;
  int last_page;
};

TEST_F(FilesTest, PagingOfFolderItems) {
  // The last page is rounded up, so 5 items at 2 a page give 3, and it is 1 even for an empty
  // folder. A page past the end is no error: page 4 of 3 answers 200 with no items and keeps its
  // own number. A limit of 100 is accepted and 101 refused.
  const PageCase cases[] = {
      {0, "page=1&limit=100", 200, 0, 1, 1},
      {5, "page=1&limit=2", 200, 2, 1, 3},
      {5, "page=3&limit=2", 200, 1, 3, 3},
      {5, "page=4&limit=2", 200, 0, 4, 3},
      {5, "", 200, 5, 1, 1},
      {5, "page=0&limit=2", 422, 0, 0, 0},
      {5, "page=1&limit=101", 422, 0, 0, 0},
      {5, "page=x&limit=2", 422, 0, 0, 0},
      {5, "page=1&limit=0", 422, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " with " + std::to_string(c.items) + " items");
    // The address difference is the row's index, giving P0 to P8. It needs c to be a reference
    // into the array, and the names must differ because creating a second sibling of the same name
    // throws.
    auto folder = svc.create_folder("P" + std::to_string(&c - cases));
    for (int i = 0; i < c.items; ++i) svc.create_item(folder, "f" + std::to_string(i), "x");
    auto a = get("/api/v2/files/folders/" + folder + "/items?" + c.query);
    ASSERT_EQ(a.status, c.status);
    if (c.status != 200) continue;
    auto j = a.json();
    EXPECT_EQ(j["data"].size(), c.count);
    EXPECT_EQ(j["meta"]["current_page"], c.current_page);
    EXPECT_EQ(j["meta"]["last_page"], c.last_page);
    // The total counts the whole folder, not the items on this page.
    EXPECT_EQ(j["meta"]["total"], c.items);
  }
}

TEST_F(FilesTest, PagesTogetherHoldEveryItemOnce) {
  for (int i = 0; i < 7; ++i) svc.create_item(docs, "n" + std::to_string(i), "x");
  std::vector<std::string> seen;
  // The loop ends when the current page reaches the last one, here after pages of 3, 3 and 1
  // names. The exact list then shows that no item is skipped or repeated at a page border.
  for (int page = 1;; ++page) {
    auto j =
        get("/api/v2/files/folders/" + docs + "/items?page=" + std::to_string(page) + "&limit=3")
            .json();
    for (const auto& it : j["data"]) seen.push_back(it["name"]);
    if (j["meta"]["current_page"] >= j["meta"]["last_page"]) break;
  }
  EXPECT_THAT(seen, ElementsAre("n0", "n1", "n2", "n3", "n4", "n5", "n6"));
  EXPECT_EQ(get("/api/v2/files/folders/missing/items").status, 404);
}

// A page of items is written without the DOM; it must read byte for byte as the DOM of the same
// page would: each item as the item route shows it, then the page's counts.
TEST_F(FilesTest, APageReadsByteForByteAsItsItemsRecordsGiveIt) {
  // Each item brings a different shape of record: quotes to escape, multi-byte characters, names
  // without a usable extension, empty content, a user id of 999, a second version, and locks that
  // are foreign, own or expired. There are 13 of them, a number that the cases and the total below
  // repeat, so adding one means changing those too.
  auto mixed = svc.create_folder("Mixed");
  svc.create_item(mixed, "plain.txt", "x");
  svc.create_item(mixed, "Say \"hi\".TXT", "quoted");
  svc.create_item(mixed, "caf\xc3\xa9 \xf0\x9f\x93\x84.md", "utf-8");
  svc.create_item(mixed, ".bashrc", "no extension");
  svc.create_item(mixed, "trailing.", "no extension either");
  svc.create_item(mixed, "noext", "none");
  svc.create_item(mixed, "empty.bin", "");
  svc.create_item(mixed, "unknown.txt", "by nobody", 999);
  svc.create_item(mixed, "own.txt", "by the account", kAccountUser);
  auto two = svc.create_item(mixed, "two.pdf", "1");
  svc.update_content(two, "22", kAccountUser);
  svc.lock_item(svc.create_item(mixed, "locked-other.txt", "l"), kOtherUser);
  svc.lock_item(svc.create_item(mixed, "locked-own.txt", "l"), kAccountUser);
  svc.lock_item(svc.create_item(mixed, "expired.txt", "l"), kOtherUser, std::chrono::seconds(10));
  // Goes one second past the 10 second lock on expired.txt, so that a lock that has run out is
  // among the records compared.
  svc.advance_clock(std::chrono::seconds(11));
  auto empty = svc.create_folder("Empty");

  struct Case {
    std::string folder;
    int64_t page;
    int64_t limit;
    size_t count;
  };
  // At 5 a page the 13 items fill pages of 5, 5 and 3. Pages 4 and 9, and page 2 of the empty
  // folder, lie past the end.
  const Case cases[] = {
      {mixed, 1, 100, 13}, {mixed, 1, 5, 5}, {mixed, 2, 5, 5},   {mixed, 3, 5, 3},
      {mixed, 4, 5, 0},    {mixed, 9, 5, 0}, {empty, 1, 100, 0}, {empty, 2, 1, 0},
  };
  std::vector<std::string> names;
  for (const Case& c : cases) {
    SCOPED_TRACE("page " + std::to_string(c.page) + " of " + std::to_string(c.limit));
    auto page = get("/api/v2/files/folders/" + c.folder + "/items?page=" + std::to_string(c.page) +
                    "&limit=" + std::to_string(c.limit));
    ASSERT_EQ(page.status, 200);
    const Json listed = page.json();
    ASSERT_EQ(listed["data"].size(), c.count);
    Json data = Json::array();
    // The expected data is rebuilt from the item route, one request per item, so the page is
    // measured against a separate source. Only the order and the ids come from the page itself.
    for (const Json& item : listed["data"]) {
      auto record = get("/api/v2/files/items/" + item["ulid"].get<std::string>());
      ASSERT_EQ(record.status, 200);
      data.push_back(record.json()["data"]);
      // Only the first case has this limit with items to show, and it holds all 13. Collecting
      // from the smaller pages as well would list the names twice.
      if (c.limit == 100) names.push_back(item["name"]);
    }
    const int64_t total = c.folder == mixed ? 13 : 0;
    const int64_t from = (c.page - 1) * c.limit;
    const auto count = static_cast<int64_t>(c.count);
    // Adding limit minus 1 rounds the division up: (13 + 4) / 5 is 3. For the empty folder the
    // result is 0 and is raised to 1. The bounds count from 1, so page 3 at 5 a page runs from 11
    // to 13, and both are null when the page has no items.
    const Json meta{{"current_page", c.page},
                    {"last_page", std::max<int64_t>(1, (total + c.limit - 1) / c.limit)},
                    {"per_page", c.limit},
                    {"total", total},
                    {"from", count > 0 ? Json(from + 1) : Json(nullptr)},
                    {"to", count > 0 ? Json(from + count) : Json(nullptr)}};
    // Compares raw text, not parsed values, so key order, escapes and spacing count as well.
    EXPECT_EQ(page.body, (Json{{"data", data}, {"meta", meta}}.dump()));
  }
  // By name ignoring case, byte by byte.
  EXPECT_THAT(names,
              ElementsAre(".bashrc", "caf\xc3\xa9 \xf0\x9f\x93\x84.md", "empty.bin", "expired.txt",
                          "locked-other.txt", "locked-own.txt", "noext", "own.txt", "plain.txt",
                          "Say \"hi\".TXT", "trailing.", "two.pdf", "unknown.txt"));
}

TEST_F(FilesTest, ItemsAreListedByNameIgnoringCaseThenByUlid) {
  auto folder = svc.create_folder("Order");
  std::vector<std::pair<std::string, std::string>> expected;  // lowered name, ulid
  // Two pairs differ only in case and need the ulid to settle their order. The name _x shows which
  // way case is folded: the underscore sorts before a lower-case a but after an upper-case A. The
  // last name starts with a byte above ASCII and comes at the end.
  for (const char* name : {"b.txt", "A.txt", "a.txt", "B.TXT", "c", "_x", "a", "Z", "\xc3\x89"}) {
    auto ulid = svc.create_item(folder, name, "x");
    std::string lower = name;
    // The cast is needed because tolower is undefined for negative values other than EOF, and
    // bytes above 127 are negative where char is signed.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    expected.emplace_back(lower, ulid);
  }
  // Pairs compare by lowered name first and by ulid on a tie, which is the order the service has
  // to produce.
  std::sort(expected.begin(), expected.end());
  const Json listed = get("/api/v2/files/folders/" + folder + "/items").json();
  std::vector<std::string> ulids;
  for (const Json& it : listed["data"]) ulids.push_back(it["ulid"]);
  ASSERT_EQ(ulids.size(), expected.size());
  for (size_t i = 0; i < ulids.size(); ++i) EXPECT_EQ(ulids[i], expected[i].second) << i;
}

// A name that is not UTF-8 cannot be written as JSON: the page is refused as the item's own
// record is, with the same answer.
TEST_F(FilesTest, APageWithANameThatIsNotUtf8IsRefusedAsTheItemIs) {
  auto bad_folder = svc.create_folder("Bad");
  svc.create_item(bad_folder, "fine.txt", "x");
  // The byte 0xff never occurs in UTF-8. Creating the item still succeeds; the failure comes when
  // its name has to be written, and this one name then refuses the whole page, fine.txt included.
  auto bad = svc.create_item(bad_folder, "bad\xff.txt", "x");
  auto page = get("/api/v2/files/folders/" + bad_folder + "/items");
  auto record = get("/api/v2/files/items/" + bad);
  EXPECT_EQ(record.status, 500);
  EXPECT_EQ(page.status, record.status);
  EXPECT_EQ(page.body, record.body);
}

TEST_F(FilesTest, BatchReturnsKnownItemsInRequestOrder) {
  auto a = svc.create_item(docs, "a", "1");
  auto b = svc.create_item(docs, "b", "2");
  // The unknown id is left out without an error and the repeated b counts once, at its first
  // place, so four ids give two records.
  auto r = send_json("POST", "/api/v2/files/items/batch", Json{{"ids", {b, "gone", a, b}}});
  ASSERT_EQ(r.status, 200);
  auto data = r.json()["data"];
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0]["ulid"], b);
  EXPECT_EQ(data[1]["ulid"], a);

  // An empty list is a valid request with an empty answer, whereas a list of the wrong type or
  // with entries that are not strings gets 422.
  EXPECT_EQ(send_json("POST", "/api/v2/files/items/batch", Json{{"ids", Json::array()}}).json(),
            (Json{{"data", Json::array()}}));
  EXPECT_EQ(send_json("POST", "/api/v2/files/items/batch", Json{{"ids", "a"}}).status, 422);
  EXPECT_EQ(send_json("POST", "/api/v2/files/items/batch", Json{{"ids", {1, 2}}}).status, 422);
  Json many = Json::array();
  // Unknown ids alone would just be left out, so the 422 here comes from the number of ids, 101.
  for (int i = 0; i < 101; ++i) many.push_back("x" + std::to_string(i));
  EXPECT_EQ(send_json("POST", "/api/v2/files/items/batch", Json{{"ids", many}}).status, 422);
  // Text that does not parse as JSON gets 400, unlike JSON of the wrong shape.
  EXPECT_EQ(call("POST", "/api/v2/files/items/batch", "{not json").status, 400);
}

TEST_F(FilesTest, VersionsNewestFirstWithDigests) {
  auto ulid = svc.create_item(docs, "v.txt", "one");
  svc.update_content(ulid, "two", kOtherUser, "second");
  auto a = get("/api/v2/files/items/" + ulid + "/versions");
  ASSERT_EQ(a.status, 200);
  auto data = a.json()["data"];
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0]["version_number"], 2);
  EXPECT_EQ(data[0]["is_current"], true);
  EXPECT_EQ(data[0]["comment"], "second");
  EXPECT_EQ(data[0]["size_bytes"], 3);
  // The digests of the contents "two" and "one" are written out, so the hashing itself is checked.
  // Comparing with svc's own value would let a wrong hash pass.
  EXPECT_EQ(data[0]["sha256"], "3fc4ccfe745870e2c0d99f71f30ff0656c8dedd41cc1d7d3d376b0dbe685e2f3");
  EXPECT_EQ(data[1]["version_number"], 1);
  EXPECT_EQ(data[1]["is_current"], false);
  EXPECT_EQ(data[1]["sha256"], "7692c3ad3540bb803c020b3aee66cd8887123234ea0c6e7143c0add73ff431ed");
  EXPECT_EQ(get("/api/v2/files/items/" + ulid).json()["data"]["version_number"], 2);
}

TEST_F(FilesTest, RenameAndMoveItem) {
  auto ulid = svc.create_item(docs, "a.txt", "a");
  // Taken after the item is created, so that only the events of the PATCH requests are counted
  // below.
  auto head = svc.cursor();
  auto r = send_json("PATCH", "/api/v2/files/items/" + ulid, Json{{"name", "b.txt"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["data"]["name"], "b.txt");
  // The name is sent again unchanged beside the new folder, and only the move may leave an event.
  // Three successful requests thus give two events.
  r = send_json("PATCH", "/api/v2/files/items/" + ulid,
                Json{{"name", "b.txt"}, {"folder_ulid", sub}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["data"]["folder_ulid"], sub);
  // Unchanged: no event.
  ASSERT_EQ(send_json("PATCH", "/api/v2/files/items/" + ulid, Json{{"name", "b.txt"}}).status, 200);

  auto events = svc.changes(head);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "item_renamed");
  EXPECT_EQ(events[1].type, "item_moved");
  EXPECT_EQ(events[1].actor.id, kAccountUser);
  EXPECT_EQ(events[1].payload["old_folder_ulid"], docs);

  // The item is in sub by now, so the name has to be taken there to cause the conflict.
  svc.create_item(sub, "taken.txt", "t");
  EXPECT_EQ(send_json("PATCH", "/api/v2/files/items/" + ulid, Json{{"name", "taken.txt"}}).status,
            409);
  EXPECT_EQ(send_json("PATCH", "/api/v2/files/items/" + ulid, Json{{"name", "a/b"}}).status, 422);
  EXPECT_EQ(send_json("PATCH", "/api/v2/files/items/" + ulid, Json{{"name", ""}}).status, 422);
  // An unknown folder in the body is a bad value and gets 422, while an unknown item in the path
  // gets 404.
  EXPECT_EQ(send_json("PATCH", "/api/v2/files/items/" + ulid,
                      Json{{"name", "c"}, {"folder_ulid", "nowhere"}})
                .status,
            422);
  EXPECT_EQ(send_json("PATCH", "/api/v2/files/items/missing", Json{{"name", "c"}}).status, 404);
}

TEST_F(FilesTest, AMovedItemIsListedInItsNewFolderOnly) {
  auto keep = svc.create_item(docs, "keep.txt", "k");
  auto moved = svc.create_item(docs, "m.txt", "m");
  auto there = svc.create_item(sub, "s.txt", "s");
  ASSERT_EQ(send_json("PATCH", "/api/v2/files/items/" + moved,
                      Json{{"name", "m.txt"}, {"folder_ulid", sub}})
                .status,
            200);
  // Passing through sub and back would reveal an entry left behind in sub or doubled in docs.
  svc.move_item(keep, sub);
  svc.move_item(keep, docs);  // and back
  // Joins name and ulid for each item in listing order, so one comparison checks identity, order
  // and that nothing else is listed.
  auto listed = [&](const std::string& folder) {
    std::vector<std::string> out;
    const Json page = get("/api/v2/files/folders/" + folder + "/items").json();
    for (const Json& it : page["data"]) {
      out.push_back(it["name"].get<std::string>() + " " + it["ulid"].get<std::string>());
    }
    return out;
  };
  EXPECT_THAT(listed(docs), ElementsAre("keep.txt " + keep));
  EXPECT_THAT(listed(sub), ElementsAre("m.txt " + moved, "s.txt " + there));
}

TEST_F(FilesTest, RenameAndMoveFolder) {
  auto head = svc.cursor();
  auto r = send_json("PATCH", "/api/v2/files/folders/" + sub, Json{{"name", "Renamed"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["data"]["name"], "Renamed");
  EXPECT_EQ(r.json()["data"]["parent_ulid"], docs);
  // An explicit null moves the folder to the root. The request before left the key out, and the
  // folder stayed in docs.
  r = send_json("PATCH", "/api/v2/files/folders/" + sub,
                Json{{"name", "Renamed"}, {"parent_ulid", nullptr}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["data"]["parent_ulid"], nullptr);
  auto events = svc.changes(head);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "folder_renamed");
  EXPECT_EQ(events[1].type, "folder_moved");
  EXPECT_EQ(events[1].folder_ulid, sub);

  auto child = svc.create_folder("Child", docs);
  // Child lies inside docs, so this move would make docs its own ancestor and cut both off from
  // the root.
  EXPECT_EQ(send_json("PATCH", "/api/v2/files/folders/" + docs,
                      Json{{"name", "Docs"}, {"parent_ulid", child}})
                .status,
            422);  // into its own subfolder
  EXPECT_EQ(send_json("PATCH", "/api/v2/files/folders/" + docs, Json{{"name", "Archive"}}).status,
            409);
  // Created with true as its last argument, this folder refuses a rename by the client with 403,
  // although the new name is free.
  auto system = svc.create_folder("Shared", std::nullopt, kOtherUser, true);
  EXPECT_EQ(send_json("PATCH", "/api/v2/files/folders/" + system, Json{{"name", "x"}}).status, 403);
}

// A folder name is taken only among its siblings, and renames, moves and deletes free it.
TEST_F(FilesTest, FolderNamesAreTakenWithinTheParentUntilRenamedMovedOrDeleted) {
  // Returns just the status. The body may also name a parent, so the same helper serves for moves.
  auto rename = [&](const std::string& ulid, Json body) {
    return send_json("PATCH", "/api/v2/files/folders/" + ulid, body).status;
  };
  auto x = svc.create_folder("X", docs);
  // The steps build on each other, each using a name that an earlier one took or freed, so they
  // cannot be reordered. Here docs holds Sub and X, and x asks for its sibling's name.
  EXPECT_EQ(rename(x, Json{{"name", "Sub"}}), 409);
  EXPECT_EQ(rename(x, Json{{"name", "Docs"}}), 200) << "the parent's own name is no sibling's";
  EXPECT_EQ(rename(sub, Json{{"name", "Old"}}), 200);
  EXPECT_EQ(rename(x, Json{{"name", "Sub"}}), 200) << "freed by the rename";
  // The name is checked among the siblings at the target: Archive is free in docs but taken at the
  // root. Sub is taken by no root folder, so the next request passes.
  EXPECT_EQ(rename(x, Json{{"name", "Archive"}, {"parent_ulid", nullptr}}), 409);
  EXPECT_EQ(rename(x, Json{{"name", "Sub"}, {"parent_ulid", nullptr}}), 200);
  EXPECT_EQ(rename(sub, Json{{"name", "Sub"}}), 200) << "freed by the move";
  // x has moved to the root, which leaves sub as the only child.
  EXPECT_EQ(get("/api/v2/files/folders/" + docs).json()["data"]["children_count"], 1);

  auto head = svc.cursor();
  svc.delete_folder(docs);
  auto events = svc.changes(head);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].folder_ulid, sub) << "the subfolder goes first";
  EXPECT_EQ(events[1].folder_ulid, docs);
  EXPECT_EQ(rename(x, Json{{"name", "Docs"}}), 200) << "freed by the delete";
  // x now bears the name of the deleted folder, which also had a child called Sub. The count of 1
  // shows that x has only the new one and inherited nothing from its namesake.
  svc.create_folder("Sub", x);
  EXPECT_EQ(get("/api/v2/files/folders/" + x).json()["data"]["children_count"], 1);
}

TEST_F(FilesTest, DeleteItem) {
  auto ulid = svc.create_item(docs, "d.txt", "d");
  auto r = call("DELETE", "/api/v2/files/items/" + ulid);
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(svc.item(ulid));
  // One before the cursor yields just the newest event, the delete itself.
  EXPECT_EQ(svc.changes(svc.cursor() - 1).at(0).type, "item_deleted");
  // Deleting again is an error, unlike removing a lock, which may be repeated.
  EXPECT_EQ(call("DELETE", "/api/v2/files/items/" + ulid).status, 404);
}

TEST_F(FilesTest, LocksHeldByOtherUsersRefuseChanges) {
  auto ulid = svc.create_item(docs, "l.txt", "l");
  svc.lock_item(ulid, kOtherUser);

  // The same foreign lock is reported in two ways: the lock route answers 423, for taking as well
  // as releasing, while changing or deleting the item answers 409 with the error "locked". The
  // answers to the lock and rename requests also name the holder.
  auto lock =
      send_json("POST", "/api/v2/files/items/" + ulid + "/lock", Json{{"ttl_seconds", 900}});
  EXPECT_EQ(lock.status, 423);
  EXPECT_EQ(lock.json()["lock"]["locked_by"]["id"], kOtherUser);
  auto patch = send_json("PATCH", "/api/v2/files/items/" + ulid, Json{{"name", "m.txt"}});
  EXPECT_EQ(patch.status, 409);
  EXPECT_EQ(patch.json()["error"], "locked");
  EXPECT_EQ(patch.json()["lock"]["locked_by"]["id"], kOtherUser);
  EXPECT_EQ(call("DELETE", "/api/v2/files/items/" + ulid).status, 409);
  EXPECT_EQ(call("DELETE", "/api/v2/files/items/" + ulid + "/lock").status, 423);
  auto item = get("/api/v2/files/items/" + ulid).json()["data"];
  EXPECT_EQ(item["lock"]["is_own"], false);
  EXPECT_EQ(item["lock"]["locked_by"]["name"], "Other User");

  // The lock runs out by the service's clock.
  svc.advance_clock(std::chrono::seconds(901));
  EXPECT_EQ(get("/api/v2/files/items/" + ulid).json()["data"]["lock"], nullptr);
  EXPECT_EQ(send_json("PATCH", "/api/v2/files/items/" + ulid, Json{{"name", "m.txt"}}).status, 200);
}

TEST_F(FilesTest, OwnLockAndUnlock) {
  auto ulid = svc.create_item(docs, "o.txt", "o");
  auto r = send_json("POST", "/api/v2/files/items/" + ulid + "/lock", Json{{"ttl_seconds", 60}});
  ASSERT_EQ(r.status, 200);
  auto l = r.json()["data"];
  EXPECT_EQ(l["item_ulid"], ulid);
  EXPECT_EQ(l["is_own"], true);
  EXPECT_EQ(l["locked_by"]["id"], kAccountUser);
  ASSERT_TRUE(svc.item(ulid)->lock);
  // Both times come from the lock itself, so their difference is exactly the requested lifetime,
  // however long the test takes.
  EXPECT_EQ(svc.item(ulid)->lock->expires_at - svc.item(ulid)->lock->locked_at,
            std::chrono::seconds(60));
  // Holding the lock, the owner may still change the item; others may not.
  EXPECT_EQ(send_json("PATCH", "/api/v2/files/items/" + ulid, Json{{"name", "p.txt"}}).status, 200);
  // Direct calls on svc report an unknown item by throwing, where the routes answer 404.
  EXPECT_THROW(svc.rename_item("nope", "x"), std::invalid_argument);
  EXPECT_EQ(call("DELETE", "/api/v2/files/items/" + ulid + "/lock").status, 204);
  EXPECT_FALSE(svc.item(ulid)->lock);
  EXPECT_EQ(call("DELETE", "/api/v2/files/items/" + ulid + "/lock").status, 204);  // idempotent

  // Refused lifetimes: zero, text, one second more than a day, a fraction, null, and the largest
  // unsigned 64-bit number, which would turn into -1 if converted to a signed one. The last body
  // is no object at all.
  for (const Json& bad :
       {Json{{"ttl_seconds", 0}}, Json{{"ttl_seconds", "60"}}, Json{{"ttl_seconds", 86401}},
        Json{{"ttl_seconds", 1.5}}, Json{{"ttl_seconds", nullptr}},
        Json{{"ttl_seconds", std::numeric_limits<uint64_t>::max()}}, Json::array()}) {
    EXPECT_EQ(send_json("POST", "/api/v2/files/items/" + ulid + "/lock", bad).status, 422) << bad;
  }
  // A refused request must not leave a lock behind. This has to be checked before the next
  // request, which does lock the item.
  EXPECT_FALSE(svc.item(ulid)->lock);
  // Without a lifetime the service holds the lock for its default of 900 seconds.
  ASSERT_EQ(send_json("POST", "/api/v2/files/items/" + ulid + "/lock", Json::object()).status, 200);
  EXPECT_EQ(svc.item(ulid)->lock->expires_at - svc.item(ulid)->lock->locked_at,
            std::chrono::seconds(900));
  EXPECT_EQ(send_json("POST", "/api/v2/files/items/zzz/lock", Json{{"ttl_seconds", 5}}).status,
            404);
}

// The last two fields cut the expected body out of the full content. They are not used in the 416
// row, which has no content to compare.
struct RangeCase {
  std::string range;  // empty: no Range header
  int status;
  std::string content_range;
  std::size_t from;
  std::size_t length;
};

TEST_F(FilesTest, DownloadsWholeAndRanged) {
  std::string content;
  // The alphabet repeats every 26 bytes, so a body cut at a slightly wrong offset differs from the
  // expected one.
  for (int i = 0; i < 200000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  auto ulid = svc.create_item(docs, "big.txt", content);
  // Both ends of a range are inclusive, so 10-19 is 10 bytes, and an open end runs to the last
  // byte: 200000 - 1048 = 198952. A leading minus asks for that many bytes from the end. Position
  // 200000 is the first one past the content, so it gets 416 with only the total size in
  // Content-Range.
  const RangeCase cases[] = {
      {"", 200, "", 0, 200000},
      {"bytes=0-", 206, "bytes 0-199999/200000", 0, 200000},
      {"bytes=1048-", 206, "bytes 1048-199999/200000", 1048, 198952},
      {"bytes=199999-", 206, "bytes 199999-199999/200000", 199999, 1},
      {"bytes=10-19", 206, "bytes 10-19/200000", 10, 10},
      {"bytes=-5", 206, "bytes 199995-199999/200000", 199995, 5},
      {"bytes=200000-", 416, "bytes */200000", 0, 0},
      {"bytes=0-1,5-6", 200, "", 0, 200000},  // several ranges: the whole content
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    httplib::Headers h;
    if (!c.range.empty()) h.emplace("Range", c.range);
    auto a = get("/api/v2/files/items/" + ulid + "/download?stream=1", h);
    ASSERT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("Content-Range"), c.content_range);
    if (c.status == 416) continue;
    EXPECT_EQ(a.body, content.substr(c.from, c.length));
    EXPECT_EQ(a.header("Content-Type"), "text/plain");
    // The digest is that of the whole item even when only a part is sent, so it cannot be used to
    // check a single range.
    EXPECT_EQ(a.header("X-Content-SHA256"), svc.item(ulid)->sha256);
  }
  // Empty content downloads normally, but it has no byte 0, so even the range that starts there
  // cannot be met.
  auto empty = svc.create_item(docs, "empty.bin", "");
  EXPECT_EQ(get("/api/v2/files/items/" + empty + "/download?stream=1").status, 200);
  EXPECT_EQ(
      get("/api/v2/files/items/" + empty + "/download?stream=1", {{"Range", "bytes=0-"}}).status,
      416);
  EXPECT_EQ(get("/api/v2/files/items/nope/download?stream=1").status, 404);
}

TEST_F(FilesTest, SeedingChangesShowUpInTheModel) {
  auto ulid = svc.create_item(docs, "s.txt", "1");
  svc.rename_item(ulid, "t.txt");
  svc.move_item(ulid, sub);
  // A path is looked up by the current names from the root down, so it must follow both the rename
  // and the move, and the new name must not be found under the old folder.
  EXPECT_EQ(svc.find("Docs/Sub/t.txt"), ulid);
  EXPECT_EQ(svc.find("Docs/Sub"), sub);
  EXPECT_FALSE(svc.find("Docs/t.txt"));
  // Returns the number of the new version. Earlier content stays readable by its number, and a
  // number that does not exist gives an empty result instead of throwing.
  EXPECT_EQ(svc.update_content(ulid, "22"), 2);
  EXPECT_EQ(svc.content(ulid), "22");
  EXPECT_EQ(svc.content(ulid, 1), "1");
  EXPECT_FALSE(svc.content(ulid, 3));
  EXPECT_EQ(svc.folder(sub)->items_count, 1);

  auto head = svc.cursor();
  // Deletes from the inside out: the item in sub, then sub, then docs. A reader of the feed
  // therefore sees a folder's contents go before the folder.
  svc.delete_folder(docs);
  EXPECT_FALSE(svc.item(ulid));
  EXPECT_FALSE(svc.folder(sub));
  std::vector<std::string> types;
  for (const auto& e : svc.changes(head)) types.push_back(e.type);
  EXPECT_THAT(types, ElementsAre("item_deleted", "folder_deleted", "folder_deleted"));
  // Seeding into an unknown folder throws, and so does a name already taken. Archive still exists,
  // since only docs and what lay below it were deleted.
  EXPECT_THROW(svc.create_item("gone", "x", ""), std::invalid_argument);
  EXPECT_THROW(svc.create_folder("Archive"), std::invalid_argument);
}

}  // namespace
}  // namespace ovra_fake::testing
