#include "ovra_sync/internal/local_deletes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_service_fixture.h"
#include "ovra_core/log.h"
#include "ovra_sync/internal/local_events.h"
#include "ovra_sync/reconcile.h"

namespace ovra_sync::engine {
namespace {

using namespace std::chrono_literals;
using ovra_fs::watcher::LocalEvent;

// `count` items in folder F, reconciled; the guard started and past its grace. No file is on
// disk, so every removal the test reports stays a removal.
class LocalDeletesTest : public testing::FakeServiceFixture {
 protected:
  void seed(int count) {
    folder_ = svc_.create_folder("F");
    for (int n = 0; n < count; ++n) {
      items_.push_back(svc_.create_item(folder_, "f" + std::to_string(n) + ".txt", "x"));
    }
    ASSERT_TRUE(initial_reconcile(engine()));
    safety::mark_started(engine().safety);
    clock_.advance(61s);
    svc_.clear_requests();
  }
  void remove_locally(const std::string& item) {
    handle_local_event(engine(), {LocalEvent::Removed{item_row(item)->local_path}});
  }
  size_t pending() {
    return engine().safety.state->read([](const auto& s) { return s.pending_deletes.size(); });
  }
  size_t deletes_sent() { return svc_.requests("DELETE", "api/v2/files/items/*").size(); }

  std::string folder_;
  std::vector<std::string> items_;
};

TEST_F(LocalDeletesTest, ALocalDeleteReachesTheServerOnceAfterTheHold) {
  seed(20);
  remove_locally(items_[0]);
  ovra_core::log::ScopedCapture logs;
  propagate_local_deletes(engine());  // still held
  EXPECT_EQ(deletes_sent(), 0u);
  EXPECT_EQ(status_snapshot(engine()).safety.pending_deletes, 1u);

  clock_.advance(120s);
  propagate_local_deletes(engine());
  EXPECT_EQ(deletes_sent(), 1u);
  EXPECT_FALSE(svc_.item(items_[0]));
  EXPECT_FALSE(item_row(items_[0]));
  propagate_local_deletes(engine());
  EXPECT_EQ(deletes_sent(), 1u);
  const EngineStatus st = status_snapshot(engine());
  EXPECT_EQ(st.safety.pending_deletes, 0u);
  EXPECT_EQ(st.safety.recent_propagated_deletes, 1u);
  EXPECT_EQ(st.last_error, std::nullopt);
  EXPECT_TRUE(logs.events().empty());
}

TEST_F(LocalDeletesTest, ABurstOfDeletesTripsTheGuardAndNothingIsSent) {
  seed(100);
  for (const auto& item : items_) remove_locally(item);
  clock_.advance(120s);
  ovra_core::log::ScopedCapture logs;
  propagate_local_deletes(engine());

  EXPECT_EQ(deletes_sent(), 0u);
  EXPECT_EQ(item_rows().size(), 100u);
  const EngineStatus st = status_snapshot(engine());
  ASSERT_TRUE(st.safety.tripped_alert);
  EXPECT_EQ(st.last_error, st.safety.tripped_alert);
  EXPECT_EQ(st.safety.pending_deletes, 100u);
  auto blocked = logs.find("pending deletes blocked", "ovra_sync::engine");
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(*blocked[0].field("error"), ovra_core::log::quoted(*st.safety.tripped_alert));

  // The trip holds: later passes send nothing either.
  clock_.advance(600s);
  propagate_local_deletes(engine());
  EXPECT_EQ(deletes_sent(), 0u);
}

TEST_F(LocalDeletesTest, AFileThatCameBackIsNotDeleted) {
  seed(20);
  const auto path = item_row(items_[0])->local_path;
  remove_locally(items_[0]);
  clock_.advance(120s);
  write_file(path, "x");
  propagate_local_deletes(engine());
  EXPECT_EQ(deletes_sent(), 0u);
  EXPECT_TRUE(item_row(items_[0]));
  EXPECT_EQ(pending(), 0u);
}

TEST_F(LocalDeletesTest, AFailedDeleteIsQueuedAgain) {
  seed(20);
  remove_locally(items_[0]);
  clock_.advance(120s);
  svc_.inject({.method = "DELETE", .path = "api/v2/files/items/*", .fault = {.status = 409}});
  ovra_core::log::ScopedCapture logs;
  propagate_local_deletes(engine());
  EXPECT_EQ(deletes_sent(), 1u);
  auto failed = logs.find("remote delete failed; will retry", "ovra_sync::engine");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, ovra_core::log::Level::kWarn);
  EXPECT_EQ(*failed[0].field("error"), "api error: 409 injected fault");
  EXPECT_EQ(pending(), 1u);
  EXPECT_TRUE(item_row(items_[0]));

  clock_.advance(120s);
  propagate_local_deletes(engine());
  EXPECT_EQ(deletes_sent(), 2u);
  EXPECT_FALSE(svc_.item(items_[0]));
  EXPECT_FALSE(item_row(items_[0]));
}

// Refused because another user locks the item: the delete waits for the lock to go, and until
// then the status names the file and the lock; once the lock goes, it is sent and the note goes.
TEST_F(LocalDeletesTest, ADeleteRefusedForAnotherUsersLockIsShownUntilItGoes) {
  seed(20);
  const std::string path = item_row(items_[0])->local_path;
  svc_.lock_item(items_[0], ovra_fake::kOtherUser, std::chrono::hours(1));
  remove_locally(items_[0]);
  clock_.advance(120s);
  propagate_local_deletes(engine());
  EXPECT_EQ(deletes_sent(), 1u);
  EXPECT_EQ(pending(), 1u);
  EXPECT_TRUE(svc_.item(items_[0]));
  EXPECT_EQ(
      status_snapshot(engine()).last_error,
      path + ": Datei wird gerade von einem anderen Nutzer bearbeitet — Löschen zurückgestellt");

  svc_.unlock_item(items_[0]);
  clock_.advance(120s);
  propagate_local_deletes(engine());
  EXPECT_EQ(deletes_sent(), 2u);
  EXPECT_FALSE(svc_.item(items_[0]));
  EXPECT_EQ(status_snapshot(engine()).last_error, std::nullopt);
}

// Deleted on the server meanwhile (its answer is 404): the delete is done, not sent for ever.
TEST_F(LocalDeletesTest, ADeleteOfAnItemTheServerNoLongerHasIsDone) {
  seed(20);
  remove_locally(items_[0]);
  svc_.delete_item(items_[0]);
  clock_.advance(120s);
  ovra_core::log::ScopedCapture logs;
  propagate_local_deletes(engine());
  EXPECT_EQ(deletes_sent(), 1u);
  EXPECT_EQ(pending(), 0u);
  EXPECT_FALSE(item_row(items_[0]));
  EXPECT_TRUE(logs.find("remote delete failed; will retry", "ovra_sync::engine").empty());

  clock_.advance(120s);
  propagate_local_deletes(engine());
  EXPECT_EQ(deletes_sent(), 1u);
  EXPECT_EQ(status_snapshot(engine()).last_error, std::nullopt);
}

// Renamed on the server while the delete was held, and brought down under its new name: the
// file is back, so the item stays (a delete sent now would leave the new file only local).
TEST_F(LocalDeletesTest, AFileBackUnderTheNameTheServerGaveItIsNotDeleted) {
  seed(20);
  const std::filesystem::path old_path = item_row(items_[0])->local_path;
  remove_locally(items_[0]);
  const std::filesystem::path renamed = old_path.parent_path() / "renamed.txt";
  ASSERT_TRUE(
      ovra_state::store::move_item(store(), items_[0], renamed.string(), "renamed.txt", folder_));
  write_file(renamed, "x");
  clock_.advance(120s);
  propagate_local_deletes(engine());
  EXPECT_EQ(deletes_sent(), 0u);
  EXPECT_TRUE(svc_.item(items_[0]));
  EXPECT_TRUE(item_row(items_[0]));
  EXPECT_EQ(pending(), 0u);
}

// A rejected login pauses the engine; the deletions not yet sent wait in the guard for the login
// to work again instead of being lost.
TEST_F(LocalDeletesTest, ARejectedLoginKeepsTheUnsentDeletesQueued) {
  seed(60);
  for (int n = 0; n < 3; ++n) remove_locally(items_[n]);
  clock_.advance(120s);
  svc_.inject(
      {.method = "DELETE", .path = "api/v2/files/items/" + items_[1], .fault = {.status = 401}});
  propagate_local_deletes(engine());

  EXPECT_EQ(deletes_sent(), 2u);
  EXPECT_FALSE(svc_.item(items_[0]));
  EXPECT_FALSE(item_row(items_[0]));
  EXPECT_TRUE(svc_.item(items_[1]));
  EXPECT_TRUE(svc_.item(items_[2]));
  EngineStatus st = status_snapshot(engine());
  EXPECT_TRUE(st.paused);
  EXPECT_FALSE(st.auth_ok);
  EXPECT_EQ(st.last_error, "auth invalid — re-pair required");
  EXPECT_EQ(st.safety.pending_deletes, 2u);

  // The account works again: the two go out after another hold.
  resume(engine());
  clock_.advance(301s);
  propagate_local_deletes(engine());
  EXPECT_EQ(deletes_sent(), 4u);
  EXPECT_FALSE(svc_.item(items_[1]));
  EXPECT_FALSE(svc_.item(items_[2]));
  EXPECT_EQ(status_snapshot(engine()).safety.pending_deletes, 0u);
}

TEST_F(LocalDeletesTest, AnUnreachableSyncRootBlocksThePass) {
  seed(20);
  remove_locally(items_[0]);
  clock_.advance(120s);
  set_sync_root(dir_.path() / "unplugged");
  propagate_local_deletes(engine());
  EXPECT_EQ(deletes_sent(), 0u);
  const EngineStatus st = status_snapshot(engine());
  EXPECT_EQ(st.last_error, safety::unreachable_alert(dir_.path() / "unplugged"));
  EXPECT_EQ(st.safety.pending_deletes, 1u);
}

}  // namespace
}  // namespace ovra_sync::engine
