// Shutting an account down while a transfer is under way: the stop breaks the transfer off, the
// loop ends within the runtime's own join wait, the job is left as a crash would leave it, and the
// next start resumes the transfer where it stopped.

#include <string>
#include <vector>

#include "app/base/paths.h"
#include "e2e_fixture.h"
#include "ovra_state/store.h"
#include "ovra_sync/safety.h"

namespace e2e {
namespace {

class E2eShutdownTest : public E2eTest {
 protected:
  // Stops the runtime and drops it; true when its loop ended within the runtime's join wait.
  bool stop_and_drop() {
    const bool ended = app::stop_account_runtime(*runtime_, app::SyncLoopThread::kJoinWait);
    if (ended) forget_loop();
    auto closed = runtime_->store.closed_signal();
    runtime_.reset();
    EXPECT_TRUE(closed->wait_for(app::SyncLoopThread::kJoinWait)) << "the store stayed open";
    return ended;
  }

  // The queue as the stopped runtime left it.
  std::vector<ovra_state::JobRow> jobs() {
    auto path = app::settings::state_db_path(account().id);
    EXPECT_TRUE(path);
    auto store = ovra_state::store::open(*path);
    EXPECT_TRUE(store) << store.error().full_message();
    auto rows = ovra_state::store::list_recent_jobs(*store, 100);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<ovra_state::JobRow>{};
  }

  // No job was counted as failed by the stop.
  void expect_no_failure_recorded() {
    for (const auto& job : jobs()) {
      EXPECT_EQ(job.attempts, 0) << job.kind << ": " << job.last_error.value_or("");
      EXPECT_FALSE(job.last_error) << job.kind << ": " << *job.last_error;
    }
  }
};

TEST_F(E2eShutdownTest, StopDuringADownloadBreaksItOffAndTheNextStartResumesIt) {
  auto docs = service_.create_folder("Docs");
  const std::string content = random_bytes(3 << 20, 5);
  auto item = service_.create_item(docs, "big.bin", content);
  // About a minute and a half for the whole body: far longer than a stop may take.
  service_.inject({"GET", "api/v2/files/items/*/download", 0,
                   ovra_fake::Fault{.slow_chunk_bytes = 32 * 1024,
                                    .slow_chunk_delay = std::chrono::milliseconds(1000)}});
  open();
  fs::path partial;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& p : partial_files(sync_root() / "Docs")) {
          std::error_code ec;
          if (fs::file_size(p, ec) > 0 && !ec) {
            partial = p;
            return true;
          }
        }
        return false;
      },
      false));

  EXPECT_TRUE(stop_and_drop());
  auto part = read_file(partial);
  ASSERT_TRUE(part);
  ASSERT_LT(part->size(), content.size());
  EXPECT_EQ(*part, content.substr(0, part->size()));
  EXPECT_FALSE(fs::exists(sync_root() / "Docs/big.bin"));
  expect_no_failure_recorded();

  // The test clock stands still: a retry delay recorded for the broken-off job would keep it
  // waiting, so the file only arrives when the job was left due.
  service_.clear_faults();
  service_.clear_requests();
  open();
  ASSERT_TRUE(eventually([&] { return local_is("Docs/big.bin", content); }));
  bool resumed = false;
  for (const auto& r : service_.requests("GET", "api/v2/files/items/*/download")) {
    auto range = r.header("Range");
    if (range && *range != "bytes=0-") resumed = true;
  }
  EXPECT_TRUE(resumed) << "the download started over instead of continuing the partial file";
  EXPECT_TRUE(partial_files(sync_root() / "Docs").empty());
  EXPECT_EQ(service_.content(item), content);
}

TEST_F(E2eShutdownTest, StopDuringAnUploadBreaksItOffAndTheNextStartResumesIt) {
  mirror_files_ = false;
  service_.create_folder("Docs");
  service_.set_chunk_size(1 << 20);
  open();
  ASSERT_TRUE(eventually([&] { return fs::is_directory(sync_root() / "Docs"); }));

  // The first chunk goes through, the second hangs until the faults are cleared: the stop finds
  // the session half sent, with a request under way.
  service_.inject({"PUT", "api/v2/files/uploads/*/chunks/*", 1, ovra_fake::Fault{}});
  service_.inject({"PUT", "api/v2/files/uploads/*/chunks/*", 0, ovra_fake::Fault{.hang = true}});
  const std::string content = random_bytes(5 << 20, 13);
  write_file_atomically(sync_root() / "Docs/up.bin", content, tmp_dir());
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& u : service_.uploads()) {
          if (!u.received_chunks.empty() && u.status == "pending") return true;
        }
        return false;
      },
      false));

  EXPECT_TRUE(stop_and_drop());
  EXPECT_FALSE(service_.find("Docs/up.bin").has_value());
  expect_no_failure_recorded();

  service_.clear_faults();
  open();
  ASSERT_TRUE(eventually([&] { return remote_content("Docs/up.bin") == content; }));
  auto ulid = service_.find("Docs/up.bin");
  ASSERT_TRUE(ulid);
  EXPECT_EQ(service_.item(*ulid)->version_number, 1);
  // The session of the stopped run was carried on, not started over.
  EXPECT_EQ(service_.uploads().size(), 1u);
}

// Files the engine has just written are its own, not local changes: stopped right after they
// land and started again, nothing goes up, and a version the server made meanwhile is fetched,
// never overwritten by the older bytes.
TEST_F(E2eShutdownTest, FilesJustDownloadedAreNotUploadedAfterARestart) {
  auto docs = service_.create_folder("Docs");
  std::vector<std::string> items;
  std::vector<std::string> contents;
  for (int i = 0; i < 12; ++i) {
    contents.push_back(random_bytes(static_cast<size_t>(1000 * i + 1), static_cast<uint32_t>(i)));
    items.push_back(service_.create_item(docs, "f" + std::to_string(i) + ".bin", contents.back()));
  }
  open();
  ASSERT_TRUE(eventually([&] {
    for (size_t i = 0; i < items.size(); ++i) {
      if (!local_is("Docs/f" + std::to_string(i) + ".bin", contents[i])) return false;
    }
    return true;
  }));
  EXPECT_TRUE(stop_and_drop());

  const std::string newer = "made on the server while stopped";
  service_.update_content(items[3], newer);
  service_.clear_requests();
  open();
  ASSERT_TRUE(eventually([&] { return local_is("Docs/f3.bin", newer); }));
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
  ASSERT_TRUE(settle_loop());
  EXPECT_TRUE(service_.requests("POST", "api/v2/files/uploads").empty());
  EXPECT_EQ(service_.items(docs).size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(service_.item(items[i])->version_number, i == 3 ? 2 : 1);
  }
  EXPECT_EQ(service_.content(items[3]), newer);
  EXPECT_TRUE(stop_and_drop());
  for (const auto& job : jobs()) EXPECT_NE(job.kind, "upload") << job.payload;
}

// A file deleted just before a stop, while the watcher still holds its event back, stays deleted:
// the delete is held across the stop and reaches the server after the next start. A file missing
// at a start is not taken for a delete by itself.
TEST_F(E2eShutdownTest, ADeleteJustBeforeAStopReachesTheServerAfterTheNextStart) {
  auto docs = service_.create_folder("Docs");
  const std::string gone = service_.create_item(docs, "gone.txt", "deleted before the stop");
  const std::string kept = service_.create_item(docs, "kept.txt", "stays");
  open();
  ASSERT_TRUE(eventually([&] {
    return local_is("Docs/gone.txt", "deleted before the stop") &&
           local_is("Docs/kept.txt", "stays");
  }));
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
  ASSERT_TRUE(settle_loop());
  // Started again, so that the engine's own writes are long past.
  EXPECT_TRUE(stop_and_drop());
  auto o = options();
  o.debounce = 60s;  // the stop comes well within it
  auto rt = app::open_account_runtime(token_, account(), o);
  ASSERT_TRUE(rt) << rt.error().full_message();
  runtime_ = std::make_unique<app::AccountRuntime>(std::move(*rt));
  ASSERT_TRUE(eventually([&] { return status().running; }));
  ASSERT_TRUE(settle_loop());
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));

  fs::remove(sync_root() / "Docs/gone.txt");
  EXPECT_TRUE(stop_and_drop());
  open();
  EXPECT_TRUE(ovra_sync::safety::delete_pending(runtime_->engine.safety, gone));
  // Once past the start-up grace and the hold it goes.
  clock_.advance(10min);
  EXPECT_TRUE(eventually([&] { return !service_.item(gone).has_value(); }, false));
  ASSERT_TRUE(settle_loop());
  EXPECT_FALSE(fs::exists(sync_root() / "Docs/gone.txt")) << "made again";
  EXPECT_TRUE(local_is("Docs/kept.txt", "stays"));
  EXPECT_TRUE(service_.item(kept).has_value());
}

}  // namespace
}  // namespace e2e
