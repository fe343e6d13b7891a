/*
 * Checks that writes grouped by `write_together` become visible and are undone as one unit. The
 * tests write through the store and look at the same database file through a separate raw
 * connection, which sees only what is committed. They cover commit with a nested group, an error
 * returned midway, and a second thread writing meanwhile.
 */
#include <gtest/gtest.h>

#include <future>

#include "ovra_state/store.h"
#include "test_support.h"

namespace ovra_state {
namespace {

using testing::RawDb;
using testing::StoreTest;

class StoreWriteTogether : public StoreTest {
 protected:
  static ItemRow item(const std::string& ulid) {
    ItemRow r;
    r.ulid = ulid;
    r.name = ulid;
    r.local_path = "/sync/" + ulid;
    r.version_number = 1;
    r.size = 1;
    r.mtime_unix = 0;
    return r;
  }
  // Returns the first error unchanged, so a caller inside `write_together` can pass it on and end
  // the group. It opens no group itself.
  Result<void> write_item_and_job(const std::string& ulid) {
    if (auto r = store::upsert_item(store(), item(ulid)); !r) return r;
    auto id = store::enqueue_job(store(), "download",
                                 R"({"kind":"download","item_ulid":")" + ulid + R"("})");
    if (!id) return std::unexpected(std::move(id.error()));
    return {};
  }
  // A failed query makes `scalar` return "", on which `std::stoll` throws.
  int64_t rows(RawDb& raw, const std::string& table) {
    return std::stoll(raw.scalar("SELECT count(*) FROM " + table));
  }
};

TEST_F(StoreWriteTogether, OthersSeeTheWritesOnlyOnceAllAreMadeAndReadsInsideSeeThem) {
  RawDb raw(db_path());
  OVRA_ASSERT_OK(store::write_together(store(), [&]() -> Result<void> {
    for (int i = 0; i < 3; ++i) {
      if (auto r = write_item_and_job("I" + std::to_string(i)); !r) return r;
    }
    // gtest's ASSERT macros return void, so a lambda returning a Result has to use EXPECT.
    EXPECT_EQ(rows(raw, "items"), 0) << "another connection sees nothing yet";
    EXPECT_EQ(store::count_items(store()).value(), 3) << "the writer's own reads see its rows";
    EXPECT_EQ(store::next_due_job(store()).value()->payload,
              R"({"kind":"download","item_ulid":"I0"})");
    // A nested call joins the open transaction.
    return store::write_together(store(), [&] { return write_item_and_job("I3"); });
  }));
  EXPECT_EQ(rows(raw, "items"), 4);
  EXPECT_EQ(rows(raw, "jobs"), 4);
  EXPECT_EQ(store::tracked_item_count(store()).value(), 4);
}

TEST_F(StoreWriteTogether, AFailureUndoesEveryWriteAndTheCountsFollow) {
  OVRA_ASSERT_OK(write_item_and_job("I0"));
  EXPECT_EQ(store::tracked_item_count(store()).value(), 1);
  auto failed = store::write_together(store(), [&]() -> Result<void> {
    if (auto r = write_item_and_job("I1"); !r) return r;
    if (auto r = store::delete_item(store(), "I0"); !r) return r;
    // Returning an error, not throwing, is what asks for the undo here.
    return ovra_core::fail("stopped halfway");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().outermost_message(), "stopped halfway");
  RawDb raw(db_path());
  // The ulid matters, not just the number of rows: with I1 added and I0 deleted, one row would
  // remain without the undo too.
  EXPECT_EQ(raw.scalar("SELECT group_concat(ulid) FROM items"), "I0");
  EXPECT_EQ(rows(raw, "jobs"), 1);
  EXPECT_EQ(store::tracked_item_count(store()).value(), 1);
  EXPECT_EQ(store::count_pending_jobs(store()).value(), 1);
  // The connection went back clean: the next writes commit on their own.
  OVRA_ASSERT_OK(write_item_and_job("I2"));
  EXPECT_EQ(rows(raw, "items"), 2);
}

TEST_F(StoreWriteTogether, AnotherThreadsWritesWaitForTheCommitAndStayOutsideIt) {
  // Declared outside the lambda because the destructor of a `std::async` future blocks: inside, it
  // would wait for a thread that is itself waiting for this commit.
  std::future<Result<void>> other;
  OVRA_ASSERT_OK(store::write_together(store(), [&]() -> Result<void> {
    if (auto r = write_item_and_job("I0"); !r) return r;
    other = std::async(std::launch::async, [&] { return write_item_and_job("T1"); });
    // The other thread cannot write before this commit; give it time to try.
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    return {};
  }));
  OVRA_ASSERT_OK(other.get());
  RawDb raw(db_path());
  EXPECT_EQ(rows(raw, "items"), 2);
  EXPECT_EQ(store::tracked_item_count(store()).value(), 2);
}

}  // namespace
}  // namespace ovra_state
