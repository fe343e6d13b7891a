/*
 * Checks how refresh_item turns one item answer from the server into a row of the store. A test
 * puts a JSON body into the fixture's table, calls refresh_item and reads the row back, so that a
 * comparison of whole rows shows both what the answer replaces and what stays from before. The
 * stub server and the tests share that table under one mutex. The last two tests cover the
 * failures: a refused request leaves the stored row as it was, and an error of the store reaches
 * the caller.
 */
#include "ovra_sync/internal/item_refresh.h"

#include <gtest/gtest.h>

#include <mutex>

#include "engine_fixture.h"

namespace ovra_sync::engine {
namespace {

using namespace std::chrono_literals;
using ovra_state::ItemRow;

// Serves GET api/v2/files/items/{ulid} from a table of JSON bodies; unknown ulids give 404.
class ItemRefreshTest : public testing::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    stub_.server().Get(R"(/api/v2/files/items/([^/]+))",
                       [this](const httplib::Request& req, httplib::Response& res) {
                         // httplib runs handlers on its own threads, so the table is locked here
                         // as well as in serve().
                         std::lock_guard lock(mu_);
                         auto it = items_.find(req.matches[1]);
                         if (it == items_.end()) {
                           res.status = 404;
                           res.set_content(R"({"message":"not found"})", "application/json");
                           return;
                         }
                         // The body is pasted in as text, so what a test serves must be one
                         // complete JSON value.
                         res.set_content(R"({"data":)" + it->second + "}", "application/json");
                       });
  }

  void serve(const std::string& ulid, const std::string& item_json) {
    std::lock_guard lock(mu_);
    items_[ulid] = item_json;
  }

  // Gives nullopt both for a missing row and for a failed read; the EXPECT_TRUE tells the two
  // apart in the test output.
  std::optional<ItemRow> row(const std::string& ulid) {
    auto r = ovra_state::store::get_item(store(), ulid);
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }

  std::mutex mu_;
  std::map<std::string, std::string> items_;
};

constexpr const char* kLockedItem = R"({
  "ulid": "01HZZZZZZZZZZZZZZZZZZZZZZA", "name": "Bericht: final?.docx", "mime_type": null,
  "size_bytes": 2048, "folder_ulid": "FOLDER2", "created_at": "2024-01-01T00:00:00Z",
  "updated_at": "2024-05-01T12:00:00.750Z", "version_number": 7,
  "lock": {"locked_by": {"id": 42, "name": "Ada"}, "is_own": false,
           "expires_at": "2024-05-01T13:00:00Z"}})";

TEST_F(ItemRefreshTest, NewItemGetsARowWithoutLocalSide) {
  serve("01HZZZZZZZZZZZZZZZZZZZZZZA", kLockedItem);
  ASSERT_TRUE(refresh_item(engine(), "01HZZZZZZZZZZZZZZZZZZZZZZA"));
  // No row existed, so the local path is empty and the digest unset. Both times are in the answer
  // and updated_at wins: 2024-05-01T12:00:00.750Z becomes 1714564800. The lock leaves just the id
  // of its holder, 42.
  const ItemRow expected{"01HZZZZZZZZZZZZZZZZZZZZZZA",
                         "Bericht: final?.docx",  // stored as the server sends it
                         "FOLDER2",
                         "",
                         7,
                         std::nullopt,
                         2048,
                         1'714'564'800,  // updated_at, fraction dropped
                         42,
                         clock_.now()};
  EXPECT_EQ(row("01HZZZZZZZZZZZZZZZZZZZZZZA"), expected);
}

TEST_F(ItemRefreshTest, StoredRowKeepsLocalPathAndDigest) {
  const ItemRow stored{
      "I1",     "old.txt", "FOLDER1", "/sync/A/old.txt",        3,
      "abc123", 10,        5,         /*locked_by_user_id=*/42, UtcTime(std::chrono::seconds(1))};
  ASSERT_TRUE(ovra_state::store::upsert_item(store(), stored));
  // Renamed and moved on the server, lock released, only created_at known.
  serve("I1", R"({"ulid": "I1", "name": "new.txt", "mime_type": "text/plain", "size_bytes": 99,
                  "folder_ulid": "FOLDER9", "created_at": "2024-02-03T04:05:06.999Z",
                  "version_number": 4})");
  // Moves the clock off its starting value, so the row's updated_at must come from this refresh.
  clock_.advance(1h);
  ASSERT_TRUE(refresh_item(engine(), "I1"));
  // Path and digest come from the stored row, the rest from the answer. Without updated_at the
  // mtime falls back to created_at, and its .999 is cut off, not rounded up: 04:05:06.999 gives
  // 1706933106. The missing lock clears the stored holder 42.
  const ItemRow expected{"I1",     "new.txt", "FOLDER9",     "/sync/A/old.txt", 4,
                         "abc123", 99,        1'706'933'106, std::nullopt,      clock_.now()};
  EXPECT_EQ(row("I1"), expected);

  // Again against the same server state: only updated_at moves.
  clock_.advance(5s);
  ASSERT_TRUE(refresh_item(engine(), "I1"));
  ItemRow again = expected;
  again.updated_at = clock_.now();
  EXPECT_EQ(row("I1"), again);
}

TEST_F(ItemRefreshTest, NoTimesGiveMtimeZeroAndNoFolderStaysNone) {
  serve("I2", R"({"ulid": "I2", "name": "x", "mime_type": null, "size_bytes": 0,
                  "version_number": 1})");
  ASSERT_TRUE(refresh_item(engine(), "I2"));
  auto r = row("I2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mtime_unix, 0);
  EXPECT_EQ(r->folder_ulid, std::nullopt);
}

TEST_F(ItemRefreshTest, FailedRequestKeepsTheRowAndCarriesTheApiError) {
  const ItemRow stored{"GONE",
                       "a.txt",
                       std::nullopt,
                       "/sync/a.txt",
                       1,
                       "d",
                       1,
                       1,
                       std::nullopt,
                       UtcTime(std::chrono::seconds(1))};
  ASSERT_TRUE(ovra_state::store::upsert_item(store(), stored));
  // Nothing was served for this ulid, so the stub answers 404.
  auto r = refresh_item(engine(), "GONE");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost_message(), "get item");
  ASSERT_NE(r.error().find<ovra_api::ApiError>(), nullptr);
  EXPECT_TRUE(r.error().find<ovra_api::ApiError>()->is(ovra_api::ApiError::Kind::kNotFound));
  // Compares the whole row, so even updated_at must still be the one second stored above.
  EXPECT_EQ(row("GONE"), stored);
}

TEST_F(ItemRefreshTest, StoreErrorsAreReturned) {
  serve("I3", R"({"ulid": "I3", "name": "x", "mime_type": null, "size_bytes": 0,
                  "version_number": 1})");
  auto lease = store().pool().acquire();
  ASSERT_TRUE(lease);
  // The request still succeeds; what fails is the work on the store after it.
  ASSERT_TRUE((*lease)->exec("DROP TABLE items"));
  auto r = refresh_item(engine(), "I3");
  ASSERT_FALSE(r);
  // No ApiError in the chain shows that the failure did not come from the request.
  EXPECT_EQ(r.error().find<ovra_api::ApiError>(), nullptr);
  EXPECT_NE(r.error().find<ovra_state::SqlError>(), nullptr);
}

}  // namespace
}  // namespace ovra_sync::engine
