/*
 * Checks the pass that sends stored item ulids to the server in batches and evicts the items
 * missing from the reply. The tests seed rows through the poll fixture, run revalidate_items, then
 * compare the requests sent, the ulids handed to the delete hook, the rows left behind and the log
 * or error. The hook installed in SetUp records a ulid and then runs the real deletion, so
 * evicted_ shows what was attempted while item_row and item_count show the effect on the store.
 */
#include "ovra_sync/internal/revalidation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ovra_core/log.h"
#include "ovra_state/store.h"
#include "ovra_sync/policy.h"
#include "ovra_sync/reconcile.h"
#include "poll_fixture.h"

namespace ovra_sync::testing {
namespace {

using ovra_state::JobKind;

constexpr const char* kBatch = "api/v2/files/items/batch";

class RevalidationTest : public PollFixture {
 protected:
  // gtest calls just the most derived SetUp, so the base version has to be called by hand.
  void SetUp() override {
    PollFixture::SetUp();
    hooks_.apply_remote_delete = [this](const Engine& e, std::string_view ulid) {
      // Recorded before the deletion runs, so a ulid is listed even if the real deletion then
      // returns an error.
      evicted_.emplace_back(ulid);
      return engine::apply_remote_delete(e, ulid);
    };
  }

  // Ulids sent per batch request, in order.
  std::vector<std::vector<std::string>> batches() {
    std::vector<std::vector<std::string>> out;
    // Requests answered with an error are listed too, which lets the 404 test count the one
    // attempt made. A body without "ids" throws and fails the test.
    for (const auto& r : svc_.requests("POST", kBatch)) {
      out.push_back(nlohmann::json::parse(r.body).at("ids").get<std::vector<std::string>>());
    }
    return out;
  }

  std::vector<std::string> evicted_;
};

TEST_F(RevalidationTest, EmptyStoreSendsNothing) {
  ASSERT_TRUE(engine::revalidate_items(engine(), hooks_));
  EXPECT_TRUE(batches().empty());
  EXPECT_TRUE(evicted_.empty());
}

TEST_F(RevalidationTest, ItemsTheServerStillHasAreKept) {
  const auto docs = svc_.create_folder("Docs");
  std::vector<std::string> ulids;
  for (int i = 0; i < 3; ++i) {
    ulids.push_back(svc_.create_item(docs, "f" + std::to_string(i), "x"));
    add_synced_copy(ulids.back(), "f" + std::to_string(i), docs, "x");
  }
  ovra_core::log::ScopedCapture capture;
  ASSERT_TRUE(engine::revalidate_items(engine(), hooks_));
  EXPECT_TRUE(evicted_.empty());
  EXPECT_FALSE(capture.contains("evicting item dropped from batch response"));
  EXPECT_EQ(item_count(), 3u);
  ASSERT_EQ(batches().size(), 1u);
  // Compares whole lists, so the ulids must also be sent in the order in which the items were
  // added.
  EXPECT_EQ(batches()[0], ulids);
}

TEST_F(RevalidationTest, DroppedItemsAreEvictedWithTheirFiles) {
  const auto docs = svc_.create_folder("Docs");
  const auto kept = svc_.create_item(docs, "kept", "k");
  const auto gone = svc_.create_item(docs, "gone", "g");
  add_synced_copy(kept, "kept", docs, "k");
  const auto gone_path = add_synced_copy(gone, "gone", docs, "g");
  // Deleted on the server only after the local copy exists, which leaves a stale row and file for
  // the pass to find.
  svc_.delete_item(gone);

  ovra_core::log::ScopedCapture capture;
  ASSERT_TRUE(engine::revalidate_items(engine(), hooks_));
  // One of two items is dropped, a full half, but a count this small is below the guard's
  // threshold.
  EXPECT_EQ(evicted_, std::vector<std::string>{gone});
  EXPECT_FALSE(item_row(gone));
  EXPECT_FALSE(std::filesystem::exists(gone_path));
  EXPECT_TRUE(item_row(kept));
  auto logged = capture.find("evicting item dropped from batch response", "ovra_sync::engine");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, ovra_core::log::Level::kInfo);
  // The captured field holds the value with its surrounding quotes, so the expected text needs
  // them as well.
  EXPECT_EQ(*logged[0].field("ulid"), "\"" + gone + "\"");
  EXPECT_EQ(*logged[0].field("path"), "\"" + engine::path_text(gone_path) + "\"");
}

TEST_F(RevalidationTest, UlidsGoOutAHundredAtATimeAndOddLengthsNeverGo) {
  for (int i = 0; i < 250; ++i) add_row(unknown_ulid(i));
  // These two rows are one character too short and one too long for a ulid. They are left out of
  // the requests but still count in the guard's total, hence 250/252 in the error below.
  add_row(unknown_ulid(900).substr(0, 25));
  add_row(unknown_ulid(901) + "Z");
  auto result = engine::revalidate_items(engine(), hooks_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().outermost_message(),
            "refusing to evict 250/252 items — batch response looks incomplete");
  // 250 ulids split into 100, 100 and 50. The refusal comes after the last reply, so three
  // requests are on record although nothing was evicted.
  auto sent = batches();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].size(), 100u);
  EXPECT_EQ(sent[1].size(), 100u);
  EXPECT_EQ(sent[2].size(), 50u);
  EXPECT_EQ(sent[0][0], unknown_ulid(0));
  EXPECT_EQ(sent[2][49], unknown_ulid(249));
  EXPECT_TRUE(evicted_.empty());
  EXPECT_EQ(item_count(), 252u);
}

// The guard: up to 10 dropped rows always go; 11 or more only while they are at most half of all.
TEST_F(RevalidationTest, GuardRefusesLargeShareOfDroppedRows) {
  struct Case {
    int dropped;
    int others;  // rows that are never candidates (ulids of another length)
    bool evicts;
  };
  // The guard compares dropped rows with the whole store. 10 of 10 passes because the count is not
  // above 10; 11 of 22 is exactly half and passes; 11 of 21 is just over half and is refused, as
  // is 40 of 50.
  const std::vector<Case> cases = {
      {10, 2, true}, {10, 0, true}, {11, 11, true}, {11, 10, false}, {40, 10, false}};
  // Runs on across the cases, so no ulid is used twice.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.dropped) + " of " + std::to_string(c.dropped + c.others));
    auto rows = ovra_state::store::list_items(store());
    ASSERT_TRUE(rows);
    // The cases share one store, so rows left by the previous case, such as those of a refused
    // pass, would distort the next ratio.
    for (const auto& row : *rows) ASSERT_TRUE(ovra_state::store::delete_item(store(), row.ulid));
    evicted_.clear();
    for (int i = 0; i < c.dropped; ++i) add_row(unknown_ulid(n++));
    // The text is far shorter than a ulid, so these rows raise the total without being sent.
    for (int i = 0; i < c.others; ++i) add_row("short-" + std::to_string(n++));

    auto result = engine::revalidate_items(engine(), hooks_);
    EXPECT_EQ(result.has_value(), c.evicts);
    if (c.evicts) {
      EXPECT_EQ(evicted_.size(), static_cast<size_t>(c.dropped));
      EXPECT_EQ(item_count(), static_cast<size_t>(c.others));
    } else {
      EXPECT_EQ(result.error().outermost_message(), "refusing to evict " +
                                                        std::to_string(c.dropped) + "/" +
                                                        std::to_string(c.dropped + c.others) +
                                                        " items — batch response looks incomplete");
      EXPECT_TRUE(evicted_.empty());
      EXPECT_EQ(item_count(), static_cast<size_t>(c.dropped + c.others));
    }
  }
}

TEST_F(RevalidationTest, ServerWithoutBatchEndpointSkipsThePass) {
  // 150 rows would need two requests. Just one is seen below, so the 404 ends the pass at the
  // first batch.
  for (int i = 0; i < 150; ++i) add_row(unknown_ulid(i));
  svc_.inject({"POST", kBatch, 0, {.status = 404}});
  ovra_core::log::ScopedCapture capture;
  // A missing endpoint counts as success: the pass is skipped with a debug message instead of an
  // error.
  ASSERT_TRUE(engine::revalidate_items(engine(), hooks_));
  auto logged = capture.find("items/batch not available on this server, skipping eviction pass",
                             "ovra_sync::engine");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, ovra_core::log::Level::kDebug);
  EXPECT_EQ(batches().size(), 1u);
  EXPECT_TRUE(evicted_.empty());
  EXPECT_EQ(item_count(), 150u);
}

TEST_F(RevalidationTest, FailedBatchRequestEvictsNothing) {
  // Five rows are few enough to pass the guard, so reading a failed request as an empty reply
  // would evict them all.
  for (int i = 0; i < 5; ++i) add_row(unknown_ulid(i));
  svc_.inject({"POST", kBatch, 1, {.status = 500}});
  auto result = engine::revalidate_items(engine(), hooks_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().outermost_message(), "batch revalidation");
  // The outermost message only names the step; the API error with its status has to be looked up
  // inside the error chain.
  const auto* api = engine::find_api_error(result.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->status(), 500);
  EXPECT_TRUE(evicted_.empty());
  EXPECT_EQ(item_count(), 5u);
}

TEST_F(RevalidationTest, FailedEvictionStopsThePass) {
  const auto docs = svc_.create_folder("Docs");
  std::vector<std::string> ulids;
  std::vector<std::filesystem::path> paths;
  for (int i = 0; i < 3; ++i) {
    ulids.push_back(svc_.create_item(docs, "f" + std::to_string(i), "x"));
    paths.push_back(add_synced_copy(ulids.back(), "f" + std::to_string(i), docs, "x"));
  }
  for (const auto& u : ulids) svc_.delete_item(u);
  // Copied before the hook is replaced, because the new hook forwards to it. It is still the
  // recording hook from SetUp, so the failing ulid, which returns before reaching it, does not
  // show up in evicted_.
  auto real = hooks_.apply_remote_delete;
  hooks_.apply_remote_delete = [&](const Engine& e, std::string_view ulid) {
    if (ulid == ulids[1]) return ovra_core::Result<void>(ovra_core::fail("disk on fire"));
    return real(e, ulid);
  };

  auto result = engine::revalidate_items(engine(), hooks_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().outermost_message(), "disk on fire");
  // The eviction finished before the failure is not rolled back: row and file of the first item
  // stay gone, while the third item is never reached.
  EXPECT_FALSE(item_row(ulids[0]));
  EXPECT_FALSE(std::filesystem::exists(paths[0]));
  EXPECT_TRUE(item_row(ulids[2]));
  EXPECT_TRUE(std::filesystem::exists(paths[2]));
  EXPECT_EQ(evicted_, std::vector<std::string>{ulids[0]});
  // The failed row is tried again by a job; the later ones wait for the next pass.
  EXPECT_EQ(jobs(), std::vector<JobKind>{JobKind{JobKind::ApplyDelete{ulids[1]}}});
}

}  // namespace
}  // namespace ovra_sync::testing
