// The change feed, its cursors and the subscriptions.
#include <gmock/gmock.h>

#include "fixture.h"

namespace ovra_fake::testing {
namespace {

using ::testing::ElementsAre;

// Seeds folders and items by direct calls on svc, each change appending an event, and then reads
// the feed over HTTP as a client would. Event ids count up from 1 in the order of the changes, so
// the numbers expected below depend on the exact order and number of seeding calls in each test. A
// cursor is the id of the last event already seen, and the changes route returns what follows it.
// Changes made on svc without naming a user carry kOtherUser, those sent over HTTP kAccountUser.
class FeedTest : public FakeServiceTest {};

TEST_F(FeedTest, CursorIsTheNewestEvent) {
  auto a = get("/api/v2/sync/cursor");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json(), (Json{{"data", {{"cursor", 0}}}}));
  auto f = svc.create_folder("A");
  svc.create_item(f, "x", "x");
  // One folder and one item make two events, so the newest id is 2.
  EXPECT_EQ(get("/api/v2/sync/cursor").json()["data"]["cursor"], 2);
}

TEST_F(FeedTest, EveryKindOfChangeAppendsItsEvent) {
  auto f = svc.create_folder("A");
  auto g = svc.create_folder("B");
  auto it = svc.create_item(f, "x.txt", "x");
  svc.update_content(it, "y");
  svc.rename_item(it, "z.txt");
  svc.move_item(it, g);
  svc.lock_item(it);
  svc.unlock_item(it);
  svc.delete_item(it);
  svc.rename_folder(f, "A2");
  svc.move_folder(f, g);
  // The line before put f below g, so this one call deletes both and appends two events, f first
  // and then g. Without that move the list would be one event shorter.
  svc.delete_folder(g);
  auto page = get("/api/v2/sync/changes?since=0&limit=1000").json();
  std::vector<std::string> types;
  for (const auto& e : page["data"]) types.push_back(e["type"]);
  EXPECT_THAT(types, ElementsAre("folder_created", "folder_created", "item_created", "item_updated",
                                 "item_renamed", "item_moved", "item_locked", "item_unlocked",
                                 "item_deleted", "folder_renamed", "folder_moved", "folder_deleted",
                                 "folder_deleted"));
  // What each event names: the item it concerns (none for folder events) and the folder, which
  // for an item is the one that holds it after the change.
  const Json none = nullptr;
  // The rows follow the order of the events. Row 5, the move, already names g, while row 4, the
  // rename before it, still names f.
  const std::pair<Json, Json> named[] = {
      {none, Json(f)},     {none, Json(g)},     {Json(it), Json(f)}, {Json(it), Json(f)},
      {Json(it), Json(f)}, {Json(it), Json(g)}, {Json(it), Json(g)}, {Json(it), Json(g)},
      {Json(it), Json(g)}, {none, Json(f)},     {none, Json(f)},     {none, Json(f)},
      {none, Json(g)}};
  ASSERT_EQ(page["data"].size(), std::size(named));
  for (std::size_t i = 0; i < std::size(named); ++i) {
    SCOPED_TRACE(page["data"][i].dump());
    // Ids have no gaps: index 0 holds id 1 and index 12 holds id 13.
    EXPECT_EQ(page["data"][i]["id"], static_cast<int64_t>(i) + 1);
    EXPECT_EQ(page["data"][i]["item_ulid"], named[i].first);
    EXPECT_EQ(page["data"][i]["folder_ulid"], named[i].second);
    EXPECT_EQ(page["data"][i]["actor"]["id"], kOtherUser);
  }
  // An index is the event's id minus 1. The move's own folder field already names g, so only the
  // payload still tells that the item came from f.
  EXPECT_EQ(page["data"][5]["payload"]["old_folder_ulid"], f);
  EXPECT_EQ(page["data"][10]["payload"]["parent_ulid"], g);
  EXPECT_EQ(page["data"][3]["payload"]["version_number"], 2);
  // Reading after event 3 makes event 4 the first result, which is the same update that stands at
  // index 3 of the page.
  EXPECT_EQ(page["data"][3]["payload"]["sha256"], svc.changes(3).at(0).payload["sha256"]);
  auto created = page["data"][2];
  EXPECT_EQ(created["id"], 3);
  EXPECT_EQ(created["item_ulid"], it);
  EXPECT_EQ(created["folder_ulid"], f);
  EXPECT_EQ(created["actor"], (Json{{"id", kOtherUser}, {"name", "Other User"}}));
  EXPECT_EQ(created["payload"]["name"], "x.txt");
  EXPECT_TRUE(created["occurred_at"].is_string());
  EXPECT_EQ(page["data"][0]["item_ulid"], nullptr);
  EXPECT_EQ(page["next_cursor"], 13);
  EXPECT_EQ(page["has_more"], false);
}

TEST_F(FeedTest, PagesFollowNextCursor) {
  auto f = svc.create_folder("A");
  // With the folder's event this makes five, read at a limit of 2 as pages of 2, 2 and 1.
  for (int i = 0; i < 4; ++i) svc.create_item(f, "i" + std::to_string(i), "x");
  std::vector<int64_t> ids;
  int64_t since = 0;
  // The bound turns a cursor that never advances into a failed check instead of an endless loop.
  for (int guard = 0; guard < 10; ++guard) {
    auto page = get("/api/v2/sync/changes?since=" + std::to_string(since) + "&limit=2").json();
    for (const auto& e : page["data"]) ids.push_back(e["id"]);
    // Taken before the break, so that the last page's cursor is also kept and can be checked after
    // the loop.
    since = page["next_cursor"];
    if (!page["has_more"].get<bool>()) break;
  }
  EXPECT_THAT(ids, ElementsAre(1, 2, 3, 4, 5));
  EXPECT_EQ(since, 5);
  // At the head: an empty page that keeps the cursor.
  auto head = get("/api/v2/sync/changes?since=5").json();
  EXPECT_EQ(head, (Json{{"data", Json::array()}, {"next_cursor", 5}, {"has_more", false}}));
}

TEST_F(FeedTest, BadPositionsAreRefused) {
  svc.create_folder("A");
  // A position that is missing or no number, or a limit of 0, is a malformed request and gets 422.
  // A proper number from which the feed cannot continue gets 410, even a negative one.
  EXPECT_EQ(get("/api/v2/sync/changes").status, 422);
  EXPECT_EQ(get("/api/v2/sync/changes?since=abc").status, 422);
  EXPECT_EQ(get("/api/v2/sync/changes?since=0&limit=0").status, 422);
  EXPECT_EQ(get("/api/v2/sync/changes?since=2").status, 410);  // ahead of the head
  EXPECT_EQ(get("/api/v2/sync/changes?since=-1").status, 410);
}

TEST_F(FeedTest, CursorsOlderThanTheHistoryAreGone) {
  auto f = svc.create_folder("A");
  for (int i = 0; i < 5; ++i) svc.create_item(f, "i" + std::to_string(i), "x");  // events 2..6
  svc.set_history_limit(3);                                                      // keeps 4..6
  // A reader at 2 still needs event 3, which has been dropped. A reader at 3 needs 4 next, so the
  // oldest usable cursor is one less than the oldest event kept.
  EXPECT_EQ(get("/api/v2/sync/changes?since=2").status, 410);
  auto a = get("/api/v2/sync/changes?since=3");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json()["data"][0]["id"], 4);
  auto gone = get("/api/v2/sync/changes?since=0");
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(gone.json()["error"], "cursor_gone");

  // From here on 5 is refused although event 6, the one it needs, is still within the history.
  // Only the head survives, and event 7 is then delivered from it.
  svc.lose_cursors();
  EXPECT_EQ(get("/api/v2/sync/changes?since=5").status, 410);
  EXPECT_EQ(get("/api/v2/sync/changes?since=6").status, 200);  // the head is still good
  svc.create_folder("B");
  EXPECT_EQ(get("/api/v2/sync/changes?since=6").json()["data"].size(), 1u);
}

TEST_F(FeedTest, ClientChangesCarryTheClientsUser) {
  auto f = svc.create_folder("A");
  auto it = svc.create_item(f, "x", "x");
  ASSERT_EQ(send_json("PATCH", "/api/v2/files/items/" + it, Json{{"name", "y"}}).status, 200);
  // Reading from one before the cursor yields just the newest event, here event 3.
  auto last = svc.changes(svc.cursor() - 1).at(0);
  EXPECT_EQ(last.type, "item_renamed");
  EXPECT_EQ(last.actor.id, kAccountUser);
}

TEST_F(FeedTest, SubscriptionsAreReplacedAndUnknownFoldersRejected) {
  auto a = svc.create_folder("A");
  auto b = svc.create_folder("B");
  // Three entries are kept and three rejected. The entry for b leaves out the flag, which then
  // counts as true. The second entry for a is a duplicate although it also lacks the flag and so
  // differs from the first. A null folder is accepted.
  Json body{{"subscriptions",
             {{{"folder_ulid", a}, {"include_subfolders", false}},
              {{"folder_ulid", "unknown"}, {"include_subfolders", true}},
              {{"folder_ulid", b}},
              {{"folder_ulid", a}},
              "not an object",
              {{"folder_ulid", nullptr}, {"include_subfolders", true}}}}};
  auto r = send_json("PUT", "/api/v2/sync/subscriptions", body);
  ASSERT_EQ(r.status, 200);
  auto j = r.json();
  ASSERT_FALSE(j.contains("meta"));
  EXPECT_EQ(j["data"], (Json{{{"folder_ulid", a}, {"include_subfolders", false}},
                             {{"folder_ulid", b}, {"include_subfolders", true}},
                             {{"folder_ulid", nullptr}, {"include_subfolders", true}}}));
  // Rejected entries keep the order of the request, and each one is echoed as it was sent, even
  // one that is no object.
  ASSERT_EQ(j["rejected"].size(), 3u);
  EXPECT_EQ(j["rejected"][0]["reason"], "folder_not_found");
  EXPECT_EQ(j["rejected"][0]["entry"]["folder_ulid"], "unknown");
  EXPECT_EQ(j["rejected"][1]["reason"], "duplicate");
  EXPECT_EQ(j["rejected"][2]["entry"], "not an object");
  EXPECT_EQ(svc.subscriptions(token).size(), 3u);
  EXPECT_EQ(get("/api/v2/sync/subscriptions").json()["data"], j["data"]);

  // Replacing, not adding.
  r = send_json("PUT", "/api/v2/sync/subscriptions", Json{{"subscriptions", Json::array()}});
  EXPECT_EQ(r.json(), (Json{{"data", Json::array()}, {"rejected", Json::array()}}));
  EXPECT_TRUE(svc.subscriptions(token).empty());
  // An empty list clears everything, but a body without the key is refused, so a malformed request
  // cannot wipe the subscriptions.
  EXPECT_EQ(send_json("PUT", "/api/v2/sync/subscriptions", Json::object()).status, 422);
}

}  // namespace
}  // namespace ovra_fake::testing
