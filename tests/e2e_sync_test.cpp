// An account runtime against the fake service: remote changes reach the disk, local changes reach
// the server, the loop's commands behave, and a mass delete is held back.
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "ovra_core/log.h"
#include "ovra_fs/watcher.h"
#include "ovra_sync/safety.h"

namespace e2e {
namespace {

using ovra_sync::EngineCommand;

class E2eSyncTest : public E2eTest {};

TEST_F(E2eSyncTest, RemoteTreeAppearsAndRemoteChangesFollow) {
  auto docs = service_.create_folder("Docs");
  auto sub = service_.create_folder("Sub", docs);
  auto other = service_.create_folder("Other");
  auto a = service_.create_item(docs, "a.txt", "alpha");
  auto b = service_.create_item(sub, "b.txt", "bravo");
  auto c = service_.create_item(other, "c.txt", "charlie");

  open();
  ASSERT_TRUE(eventually([&] {
    return local_is("Docs/a.txt", "alpha") && local_is("Docs/Sub/b.txt", "bravo") &&
           local_is("Other/c.txt", "charlie");
  }));

  service_.update_content(a, "alpha v2");
  ASSERT_TRUE(eventually([&] { return local_is("Docs/a.txt", "alpha v2"); }));

  service_.rename_item(b, "b2.txt");
  ASSERT_TRUE(eventually([&] {
    return local_is("Docs/Sub/b2.txt", "bravo") && !fs::exists(sync_root() / "Docs/Sub/b.txt");
  }));

  service_.move_item(c, docs);
  ASSERT_TRUE(eventually([&] {
    return local_is("Docs/c.txt", "charlie") && !fs::exists(sync_root() / "Other/c.txt");
  }));

  service_.delete_item(a);
  ASSERT_TRUE(eventually([&] { return !fs::exists(sync_root() / "Docs/a.txt"); }));

  auto fresh = service_.create_item(other, "new.txt", "november");
  ASSERT_TRUE(eventually([&] { return local_is("Other/new.txt", "november"); }));

  // The engine's own writes never come back as local changes.
  send(EngineCommand::SyncNow);
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
  EXPECT_TRUE(service_.requests("POST", "api/v2/files/uploads").empty());
  EXPECT_TRUE(service_.requests("PATCH", "api/v2/files/items/*").empty());
  EXPECT_TRUE(service_.requests("DELETE", "api/v2/files/items/*").empty());
  EXPECT_EQ(service_.items().size(), 3u);
  (void)fresh;
}

TEST_F(E2eSyncTest, LocalCreatesEditsRenamesMovesAndDeletesReachTheServer) {
  mirror_files_ = false;
  auto docs = service_.create_folder("Docs");
  service_.create_folder("Other");
  open();
  ASSERT_TRUE(eventually([&] { return fs::is_directory(sync_root() / "Other"); }));
  clock_.advance(61s);  // past the guard's start-up grace

  write_file_atomically(sync_root() / "Docs/new.txt", "created locally", tmp_dir());
  ASSERT_TRUE(eventually([&] { return remote_content("Docs/new.txt") == "created locally"; }));
  auto ulid = *service_.find("Docs/new.txt");

  write_file_atomically(sync_root() / "Docs/new.txt", "edited locally", tmp_dir());
  ASSERT_TRUE(eventually([&] { return remote_content("Docs/new.txt") == "edited locally"; }));
  EXPECT_EQ(service_.find("Docs/new.txt"), ulid);  // a new version, not a new item

  fs::rename(sync_root() / "Docs/new.txt", sync_root() / "Docs/renamed.txt");
  ASSERT_TRUE(eventually([&] { return service_.find("Docs/renamed.txt") == ulid; }));

  fs::rename(sync_root() / "Docs/renamed.txt", sync_root() / "Other/renamed.txt");
  ASSERT_TRUE(eventually([&] { return service_.find("Other/renamed.txt") == ulid; }));
  EXPECT_EQ(remote_content("Other/renamed.txt"), "edited locally");

  fs::remove(sync_root() / "Other/renamed.txt");
  ASSERT_TRUE(eventually(
      [&] { return ovra_sync::safety::snapshot(runtime_->engine.safety).pending_deletes == 1; }));
  clock_.advance(121s);  // past the hold
  ASSERT_TRUE(eventually([&] { return !service_.item(ulid).has_value(); }, false));
  EXPECT_EQ(service_.items(docs).size(), 0u);
}

TEST_F(E2eSyncTest, SaveRightAfterTheEnginesDownloadReachesTheServerWithoutARestart) {
  auto docs = service_.create_folder("Docs");
  auto item = service_.create_item(docs, "a.txt", "from the server");
  open();
  ASSERT_TRUE(eventually([&] { return local_is("Docs/a.txt", "from the server"); }));
  // At once, while the download's own events are still hidden from the watcher.
  write_file(sync_root() / "Docs/a.txt", "saved right after");
  ASSERT_TRUE(eventually([&] { return service_.content(item) == "saved right after"; }, true, 30s));
  EXPECT_EQ(service_.items(docs).size(), 1u);

  // The same after a download of a newer server version.
  service_.update_content(item, "newer from the server");
  ASSERT_TRUE(eventually([&] { return local_is("Docs/a.txt", "newer from the server"); }));
  write_file(sync_root() / "Docs/a.txt", "saved again");
  ASSERT_TRUE(eventually([&] { return service_.content(item) == "saved again"; }, true, 30s));
  EXPECT_EQ(service_.items(docs).size(), 1u);
  EXPECT_TRUE(local_is("Docs/a.txt", "saved again"));
}

TEST_F(E2eSyncTest, PauseDropsEventsSyncNowPollsResumePollsShutdownEnds) {
  poll_interval_ = std::chrono::seconds(3600);  // only commands poll in this test
  auto docs = service_.create_folder("Docs");
  open();

  ovra_core::log::ScopedCapture logs;
  ovra_sync::engine::pause(runtime_->engine);
  ASSERT_TRUE(status().paused);
  write_file_atomically(sync_root() / "Docs/while-paused.txt", "dropped", tmp_dir());
  // A later file the engine claims as its own: once the watcher has passed over it, the paused
  // file's event is in the loop's queue; once the loop has settled, it has been dropped.
  ovra_fs::watcher::ignore_path(*runtime_->engine.ignore, sync_root() / "Docs/marker", 600);
  write_file(sync_root() / "Docs/marker", "m");
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& e : logs.find("ignored (sync-engine write)", "ovra_fs::watcher")) {
          const std::string* path = e.field("path");
          if (path && path->find("marker") != std::string::npos) return true;
        }
        return false;
      },
      false));
  ASSERT_TRUE(settle_loop());
  service_.create_item(docs, "remote.txt", "remote");

  // SyncNow polls while paused, jobs included.
  send(EngineCommand::SyncNow);
  ASSERT_TRUE(eventually([&] { return local_is("Docs/remote.txt", "remote"); }, false));

  // Resume polls at once and looks for what changed while paused: the dropped file goes up.
  service_.create_item(docs, "after.txt", "after resume");
  ovra_sync::engine::resume(runtime_->engine);
  ASSERT_TRUE(eventually([&] { return local_is("Docs/after.txt", "after resume"); }, false));
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }, false));
  EXPECT_EQ(remote_content("Docs/while-paused.txt"), "dropped");
  EXPECT_EQ(service_.requests("POST", "api/v2/files/uploads").size(), 1u);

  // Unpaused, a local change goes out again.
  write_file_atomically(sync_root() / "Docs/unpaused.txt", "sent", tmp_dir());
  ASSERT_TRUE(eventually([&] { return remote_content("Docs/unpaused.txt") == "sent"; }, false));

  // Shutdown ends the loop: nothing reaches the server any more.
  ASSERT_TRUE(app::stop_account_runtime(*runtime_));
  EXPECT_TRUE(runtime_->loop->finished());
  service_.clear_requests();
  write_file_atomically(sync_root() / "Docs/after-stop.txt", "never sent", tmp_dir());
  send(EngineCommand::SyncNow);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(E2eSyncTest, MassDeleteOfTheLocalTreeTripsTheGuardAndTheServerKeepsEverything) {
  mirror_files_ = false;  // the files are the user's own, uploaded first
  auto docs = service_.create_folder("Docs");
  open();
  ASSERT_TRUE(eventually([&] { return fs::is_directory(sync_root() / "Docs"); }));
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) {
    names.push_back("f" + std::to_string(i) + ".txt");
    write_file_atomically(sync_root() / "Docs" / names.back(), "content " + std::to_string(i),
                          tmp_dir());
  }
  ASSERT_TRUE(eventually(
      [&] { return service_.items(docs).size() == names.size() && status().pending_jobs == 0; }));
  clock_.advance(61s);

  fs::remove_all(sync_root() / "Docs");
  ASSERT_TRUE(eventually([&] {
    return ovra_sync::safety::snapshot(runtime_->engine.safety).pending_deletes == names.size();
  }));
  clock_.advance(121s);
  ASSERT_TRUE(eventually(
      [&] {
        return ovra_sync::safety::snapshot(runtime_->engine.safety).tripped_alert.has_value();
      },
      false));
  // Several more delete passes, each with the entries past the hold: still nothing deleted. A
  // delete pass follows each timed poll, so two more polls mean one more whole pass.
  auto polls = [&] { return service_.requests("GET", "api/v2/sync/changes").size(); };
  for (int i = 0; i < 3; ++i) {
    clock_.advance(121s);
    const size_t seen = polls();
    ASSERT_TRUE(eventually([&] { return polls() >= seen + 2; }, false));
  }
  EXPECT_TRUE(service_.requests("DELETE", "api/v2/files/items/*").empty());
  EXPECT_EQ(service_.items(docs).size(), names.size());
}

// Mirror mode with "Alle Dateien" switched off and only "Fotos" chosen, saved without a local
// folder of its own: after a restart the walk lays the tree out again (the chosen folder in its
// place in the sync folder) and the chosen folder's new files arrive.
TEST_F(E2eSyncTest, AFolderChosenWithoutALocalFolderSyncsAfterARestart) {
  const auto docs = service_.create_folder("Dokumente");
  const auto photos = service_.create_folder("Fotos");
  service_.create_item(docs, "Willkommen.txt", "hallo");
  service_.create_item(photos, "Strand.jpg", "sand");
  open();
  ASSERT_TRUE(eventually([&] { return local_is("Fotos/Strand.jpg", "sand"); }));

  app::settings::AccountSettings chosen = account();
  chosen.mappings.front().enabled = false;
  app::settings::SyncMapping only_photos;
  only_photos.id = "fotos";
  only_photos.folder_id = photos;
  only_photos.local_path = "";
  chosen.mappings.push_back(only_photos);
  stop();
  runtime_.reset();
  auto rt = app::open_account_runtime(token_, chosen, options());
  ASSERT_TRUE(rt) << rt.error().full_message();
  runtime_ = std::make_unique<app::AccountRuntime>(std::move(*rt));
  ASSERT_TRUE(eventually([&] { return status().running; })) << status().last_error.value_or("");
  EXPECT_EQ(status().last_error, std::nullopt);
  service_.create_item(photos, "Neu.jpg", "neues bild");
  ASSERT_TRUE(eventually([&] { return local_is("Fotos/Neu.jpg", "neues bild"); }));
  EXPECT_TRUE(local_is("Dokumente/Willkommen.txt", "hallo"));
}

}  // namespace
}  // namespace e2e
