/*
 * Checks the store functions for folder decisions, conflicts and upload sessions, with emphasis on
 * what a repeated call does. The fixture supplies an open store and a clock that the folder tests
 * set by hand, because stored times are compared exactly. Adding a known folder or conflict leaves
 * the existing row alone, so a user's choice survives, whereas a new upload session replaces the
 * old one for its path. Changes aimed at rows that don't exist still succeed.
 */
#include <gtest/gtest.h>

#include "ovra_state/store.h"
#include "test_support.h"

namespace ovra_state {
namespace {

using namespace std::chrono_literals;
using testing::at;
using testing::StoreTest;

class StoreFolderDecisions : public StoreTest {};

TEST_F(StoreFolderDecisions, AddNeverOverwrites) {
  OVRA_ASSERT_OK(store::add_folder_decision(store(), "F1", "Videos", 600, "pending"));
  // A later time, a new name and a new size make each kind of overwrite visible; the expected row
  // keeps all three first values, including the 12:00 creation time.
  clock_.advance(1h);
  OVRA_ASSERT_OK(store::add_folder_decision(store(), "F1", "Videos 2", 900, "pending"));
  auto pending = store::list_pending_folder_decisions(store()).value();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0],
            (FolderDecisionRow{"F1", "Videos", 600, "pending", at("2024-05-01T12:00:00Z")}));

  OVRA_ASSERT_OK(store::set_folder_decision(store(), "F1", "exclude"));
  // The folder turns up again after the user has decided. The add must not put "exclude" back to
  // "pending", or the question would be asked again.
  OVRA_ASSERT_OK(store::add_folder_decision(store(), "F1", "Videos", 600, "pending"));
  EXPECT_EQ(store::get_folder_decision(store(), "F1").value(), "exclude");
  EXPECT_TRUE(store::list_pending_folder_decisions(store()).value().empty());
}

TEST_F(StoreFolderDecisions, GetGivesNoneThenPendingThenTheUsersText) {
  // No row gives an empty optional inside a successful result, which callers must tell apart from
  // "pending".
  EXPECT_EQ(store::get_folder_decision(store(), "F1").value(), std::nullopt);
  OVRA_ASSERT_OK(store::add_folder_decision(store(), "F1", "Big", 1, "pending"));
  EXPECT_EQ(store::get_folder_decision(store(), "F1").value(), "pending");
  OVRA_ASSERT_OK(store::set_folder_decision(store(), "F1", "sync"));
  EXPECT_EQ(store::get_folder_decision(store(), "F1").value(), "sync");
  // Deciding on a folder that was never added must not be an error. What it leaves in the table is
  // not checked.
  OVRA_ASSERT_OK(store::set_folder_decision(store(), "unknown", "sync"));
}

TEST_F(StoreFolderDecisions, PendingListIsNewestFirst) {
  clock_.set(at("2024-05-01T10:00:00Z"));
  OVRA_ASSERT_OK(store::add_folder_decision(store(), "F1000", "a", 1, "pending"));
  clock_.set(at("2024-05-01T10:10:00Z"));
  OVRA_ASSERT_OK(store::add_folder_decision(store(), "F1010", "c", 1, "pending"));
  // The clock steps back, so the insertion order (10:00, 10:10, 10:05) differs from the order by
  // time. The half second also checks that a time with a fraction sorts between whole ones.
  clock_.set(at("2024-05-01T10:05:00.5Z"));
  OVRA_ASSERT_OK(store::add_folder_decision(store(), "F1005", "b", 1, "pending"));
  // Fdone shares its time with F1005 but is decided straight away; without the filter on pending
  // the list would have four rows.
  OVRA_ASSERT_OK(store::add_folder_decision(store(), "Fdone", "d", 1, "pending"));
  OVRA_ASSERT_OK(store::set_folder_decision(store(), "Fdone", "sync"));
  auto pending = store::list_pending_folder_decisions(store()).value();
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0].folder_ulid, "F1010");
  EXPECT_EQ(pending[1].folder_ulid, "F1005");
  EXPECT_EQ(pending[2].folder_ulid, "F1000");
}

class StoreConflicts : public StoreTest {};

TEST_F(StoreConflicts, OpenListNewestFirstAndDismissalSticks) {
  OVRA_ASSERT_OK(store::add_conflict(store(), "C1", "a (1).txt", "I1", "/sync/a.txt"));
  // The test doesn't move the clock between the two adds, so equal times must still give a fixed
  // order, with the higher id first.
  OVRA_ASSERT_OK(store::add_conflict(store(), "C2", "b (1).txt", std::nullopt, "/sync/b.txt"));
  auto open = store::list_open_conflicts(store()).value();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0], (ConflictRow{2, "C2", "b (1).txt", std::nullopt, "/sync/b.txt",
                                  at("2024-05-01T12:00:00Z")}));
  EXPECT_EQ(open[1].original_item_ulid, "I1");

  OVRA_ASSERT_OK(store::dismiss_conflict(store(), 1));
  // C1 is already stored and dismissed. Adding it again must neither create a second row nor
  // reopen the old one.
  OVRA_ASSERT_OK(store::add_conflict(store(), "C1", "a (1).txt", "I1", "/sync/a.txt"));
  open = store::list_open_conflicts(store()).value();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].item_ulid, "C2");

  OVRA_ASSERT_OK(store::dismiss_conflict(store(), 2));
  // Dismissing twice, or with the unknown id 77, succeeds, so callers needn't check the state
  // first.
  OVRA_ASSERT_OK(store::dismiss_conflict(store(), 2));
  OVRA_ASSERT_OK(store::dismiss_conflict(store(), 77));
  EXPECT_TRUE(store::list_open_conflicts(store()).value().empty());
}

class StoreUploadSessions : public StoreTest {};

TEST_F(StoreUploadSessions, OneRowPerPathReplacedByTheNewSession) {
  UploadSessionRow first{"/sync/big.iso", "U1", "aa", at("2024-05-01T12:00:00Z")};
  // The extra millisecond has to survive storage, since the whole row is compared after reading it
  // back.
  UploadSessionRow second{"/sync/big.iso", "U2", "bb", at("2024-05-01T13:00:00.001Z")};
  OVRA_ASSERT_OK(store::upsert_upload_session(store(), first));
  OVRA_ASSERT_OK(store::upsert_upload_session(store(), second));
  EXPECT_EQ(store::get_upload_session(store(), "/sync/big.iso").value(), second);
  // Paths are matched with case, so this spelling names a different file.
  EXPECT_EQ(store::get_upload_session(store(), "/sync/BIG.iso").value(), std::nullopt);
  OVRA_ASSERT_OK(store::delete_upload_session(store(), "/sync/big.iso"));
  EXPECT_EQ(store::get_upload_session(store(), "/sync/big.iso").value(), std::nullopt);
  // Deleting a session that is already gone succeeds, so cleanup can be repeated.
  OVRA_ASSERT_OK(store::delete_upload_session(store(), "/sync/big.iso"));
}

}  // namespace
}  // namespace ovra_state
