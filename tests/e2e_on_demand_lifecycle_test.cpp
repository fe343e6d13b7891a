// Files on demand across the life of the program: account runtimes opened the way the application
// opens them (registered in the application context, the placeholder provider connecting the sync
// root), started again after a crash, and several accounts in one process.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/accounts/runtimes.h"
#include "app/base/tasks.h"
#include "app/cloud_files/windows_cfapi.h"
#include "app/runtime/account_runtime.h"
#include "dead_mount.h"
#include "e2e_on_demand_fixture.h"
#include "ovra_core/log.h"
#include "ovra_sync/engine.h"
#include "ovra_sync/safety.h"
#include "platform/placeholder.h"

namespace e2e {
namespace {

class OnDemandLifecycleTest : public OnDemandE2eTest {
 protected:
  void TearDown() override {
    app::windows_cfapi::set_rows_read_hook_for_testing({});
    stop_all();
    app::windows_cfapi::set_session_options({});
    app_.reset();
    E2eTest::TearDown();
  }

  // Opens the account's runtime as the application does; the provider connects its sync root in
  // the background. The first opened becomes `runtime_` (status, nudges).
  app::AccountRuntime open_as_app(const app::settings::AccountSettings& acc) {
    auto o = options();
    app::main::add_placeholder_provider(app_, o, true);
    auto rt = app::open_account_runtime(token_, *app_, acc, o);
    EXPECT_TRUE(rt) << rt.error().full_message();
    if (!runtime_) runtime_ = std::make_unique<app::AccountRuntime>(*rt);
    return *rt;
  }

  // Stops every runtime and releases the connection, as the program's exit does.
  void stop_all() {
    if (app_) {
      auto runtimes = app_->runtimes.write([](auto& map) { return std::exchange(map, {}); });
      for (auto& [id, rt] : runtimes) EXPECT_TRUE(app::stop_account_runtime(rt)) << id;
    }
    stop();
    runtime_.reset();
    app::tasks::stop_all();
    app::windows_cfapi::reset_connection_for_testing();
    app::windows_cfapi::forget_last_pass_counts();
  }

  bool connected_to(const std::string& account_id) {
    auto record = app::windows_cfapi::current_connection();
    return record && record->account_id == account_id;
  }
};

// The program was killed while the sync root was mounted. The next start clears the dead mount
// before its watcher looks at the folder: the loop runs, files read as the server's, and changes
// go both ways.
TEST_F(OnDemandLifecycleTest, AStartAfterACrashClearsTheDeadMountAndSyncs) {
  const auto docs = service_.create_folder("Docs");
  const std::string kept = random_bytes(300'000, 31);
  service_.create_item(docs, "kept.bin", kept);
  open_as_app(account());
  ASSERT_TRUE(eventually([&] { return connected_to("e2e"); }));
  ASSERT_TRUE(eventually([&] { return fs::exists(sync_root() / "Docs" / "kept.bin"); }));
  stop_all();
  ASSERT_TRUE(app::platform::testing::leave_dead_mount(sync_root()));

  open_as_app(account());
  ASSERT_TRUE(eventually([&] { return status().running; })) << status().last_error.value_or("");
  ASSERT_TRUE(eventually([&] { return connected_to("e2e"); }));
  EXPECT_EQ(status().last_error, std::nullopt);
  EXPECT_EQ(read_all(sync_root() / "Docs" / "kept.bin"), kept);

  write_file(sync_root() / "Docs" / "mine.txt", "written after the crash");
  ASSERT_TRUE(eventually([&] { return remote_content("Docs/mine.txt").has_value(); }));
  EXPECT_EQ(remote_content("Docs/mine.txt"), "written after the crash");
  service_.create_item(docs, "theirs.txt", "from the server");
  ASSERT_TRUE(eventually([&] { return fs::exists(sync_root() / "Docs" / "theirs.txt"); }));
  EXPECT_EQ(read_all(sync_root() / "Docs" / "theirs.txt"), "from the server");
}

// A user's delete that the mass-delete guard holds: no placeholder pass makes the file again (one
// follows a new server file in the same folder), nor does the next start after a quit within the
// hold; once the hold is over the item goes on the server.
TEST_F(OnDemandLifecycleTest, AHeldDeleteStaysThroughPassesAndARestart) {
  const auto docs = service_.create_folder("Docs");
  const auto kept = service_.create_item(docs, "kept.txt", "stays");
  open_as_app(account());
  ASSERT_TRUE(eventually([&] { return fs::exists(sync_root() / "Docs" / "kept.txt"); }));
  ASSERT_TRUE(eventually([&] { return status().running; }));
  const auto gone = service_.create_item(docs, "gone.txt", "the user deletes this");
  ASSERT_TRUE(eventually([&] { return fs::exists(sync_root() / "Docs" / "gone.txt"); }));
  ASSERT_TRUE(settle_loop());

  fs::remove(sync_root() / "Docs" / "gone.txt");
  ASSERT_TRUE(
      eventually([&] { return ovra_sync::safety::delete_pending(runtime_->engine.safety, gone); }));
  service_.create_item(docs, "fresh.txt", "new on the server");
  ASSERT_TRUE(eventually([&] { return fs::exists(sync_root() / "Docs" / "fresh.txt"); }));
  EXPECT_FALSE(fs::exists(sync_root() / "Docs" / "gone.txt"));

  // Quit within the hold, start again.
  stop_all();
  open_as_app(account());
  ASSERT_TRUE(eventually([&] { return status().running; })) << status().last_error.value_or("");
  EXPECT_TRUE(ovra_sync::safety::delete_pending(runtime_->engine.safety, gone));
  service_.create_item(docs, "later.txt", "after the restart");
  ASSERT_TRUE(eventually([&] { return fs::exists(sync_root() / "Docs" / "later.txt"); }));
  EXPECT_FALSE(fs::exists(sync_root() / "Docs" / "gone.txt"));
  EXPECT_TRUE(service_.item(gone).has_value());

  clock_.advance(10min);  // past the start-up grace and the hold
  ASSERT_TRUE(eventually([&] { return !service_.item(gone).has_value(); }, false));
  EXPECT_TRUE(service_.item(kept).has_value());
  EXPECT_FALSE(fs::exists(sync_root() / "Docs" / "gone.txt"));
  EXPECT_EQ(read_all(sync_root() / "Docs" / "kept.txt"), "stays");
}

// Two accounts on files on demand: the one that started second gets no mount while the first holds
// it. It changes nothing in its folder meanwhile (a server delete does not remove its file, as no
// new server file can appear there either) and its status says why; once the first account signs
// out it takes the mount and syncs.
TEST_F(OnDemandLifecycleTest, AnAccountWithoutTheMountChangesNothingUntilItGetsIt) {
  const auto docs = service_.create_folder("Docs");
  const auto gone = service_.create_item(docs, "gone.txt", "deleted on the server later");
  service_.create_item(docs, "kept.txt", "stays");
  auto second = account();
  second.id = "second";
  second.sync_root = scratch() / "home" / "Second";
  second.mappings = {app::settings::SyncMapping::default_for(second.sync_root)};
  const fs::path second_docs = second.sync_root / "Docs";

  // Alone, the second account shows its files.
  open_as_app(second);
  ASSERT_TRUE(eventually([&] { return connected_to("second"); }));
  ASSERT_TRUE(eventually([&] { return fs::exists(second_docs / "gone.txt"); }));
  ASSERT_EQ(read_all(second_docs / "gone.txt"), "deleted on the server later");
  stop_all();

  // Now the first account holds the mount when the second one starts.
  open_as_app(account());
  ASSERT_TRUE(eventually([&] { return connected_to("e2e"); }));
  ASSERT_TRUE(eventually([&] { return status().running; }));
  const app::AccountRuntime waiting = open_as_app(second);
  const auto second_status = [&] { return ovra_sync::engine::status_snapshot(waiting.engine); };
  const std::string why =
      app::windows_cfapi::unavailable_text(app::windows_cfapi::kAlreadyConnected);

  service_.delete_item(gone);
  service_.create_item(docs, "fresh.txt", "new on the server");
  ASSERT_TRUE(eventually([&] {
    return fs::exists(sync_root() / "Docs" / "fresh.txt") &&
           !fs::exists(sync_root() / "Docs" / "gone.txt");
  }));
  EXPECT_TRUE(fs::exists(second_docs / "gone.txt"));
  EXPECT_FALSE(fs::exists(second_docs / "fresh.txt"));
  EXPECT_FALSE(second_status().running);
  ASSERT_TRUE(eventually([&] { return second_status().last_error == why; }))
      << second_status().last_error.value_or("");

  // The first account signs out: the second one mounts its folder and catches up.
  app::main::teardown_account(*app_, "e2e");
  ASSERT_TRUE(eventually([&] { return connected_to("second"); }));
  ASSERT_TRUE(eventually([&] { return second_status().running; }))
      << second_status().last_error.value_or("");
  ASSERT_TRUE(eventually([&] {
    waiting.engine.control.send(ovra_sync::EngineCommand::SyncNow);
    return fs::exists(second_docs / "fresh.txt");
  }));
  EXPECT_EQ(read_all(second_docs / "fresh.txt"), "new on the server");
  // The delete made while it waited goes too.
  EXPECT_TRUE(eventually([&] { return !fs::exists(second_docs / "gone.txt"); }));
  service_.create_item(docs, "later.txt", "after the mount");
  ASSERT_TRUE(eventually([&] { return fs::exists(second_docs / "later.txt"); }));
  EXPECT_EQ(read_all(second_docs / "later.txt"), "after the mount");
  EXPECT_EQ(read_all(second_docs / "kept.txt"), "stays");
  EXPECT_EQ(second_status().last_error, std::nullopt);
}

// A process in a mount namespace of its own, made now (as a sandbox or a service with a private
// view is while the program runs), so that it holds a copy of every mount there is; it ends when
// its end of the socket is closed. Made by system calls only (see `as_another_program`).
class NamespaceCopy {
 public:
  NamespaceCopy() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Nothing of the parent's is kept open here (a folder of the mount among them): only the
      // mount itself is held, by the copy.
      constexpr int kEnd = 3;
      if (sv[1] != kEnd && ::dup2(sv[1], kEnd) != kEnd) _exit(5);
      (void)::syscall(SYS_close_range, static_cast<unsigned>(kEnd + 1), ~0u, 0u);
      if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(2);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(3);
      char byte = 1;
      if (::write(kEnd, &byte, 1) != 1) _exit(4);
      while (::read(kEnd, &byte, 1) > 0) {
      }
      _exit(0);
    }
    ::close(sv[1]);
    end_ = sv[0];
    pollfd pfd{end_, POLLIN, 0};
    char byte = 0;
    made_ = pid_ > 0 && ::poll(&pfd, 1, 60'000) == 1 && ::read(end_, &byte, 1) == 1;
  }
  ~NamespaceCopy() {
    if (end_ >= 0) ::close(end_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  NamespaceCopy(const NamespaceCopy&) = delete;
  NamespaceCopy& operator=(const NamespaceCopy&) = delete;

  bool made() const { return made_; }

 private:
  pid_t pid_ = -1;
  int end_ = -1;
  bool made_ = false;
};

// The user quits ("Beenden", the program's exit: runtimes stopped, then the sync root released) or
// signs out while the placeholder session works through the mount (a pass holding one of its
// folders open), also while a copy of the mount lives in a mount namespace made meanwhile. The
// session is stopped and waited for before the unmount, which then finds nothing of ours in the
// mount: it ends the connection cleanly instead of aborting it.
TEST_F(OnDemandLifecycleTest, AStopWhileThePlaceholderSessionWorksUnmountsCleanly) {
  struct Case {
    const char* name;
    bool sign_out;
    bool copy_elsewhere = false;
  };
  for (const Case c :
       {Case{"quit", false}, Case{"sign out", true}, Case{"quit, a copy elsewhere", false, true},
        Case{"sign out, a copy elsewhere", true, true}}) {
    SCOPED_TRACE(c.name);
    const auto docs = service_.create_folder(std::string("Docs ") + c.name);
    service_.create_item(docs, "a.txt", "a");
    struct Hold {
      std::mutex mu;
      std::condition_variable_any cv;
      bool in_pass = false;
      bool stop_over = false;
    };
    auto hold = std::make_shared<Hold>();
    // Ends the hold when the stop is over, also when an assertion leaves early.
    struct Over {
      std::shared_ptr<Hold> hold;
      ~Over() {
        {
          std::lock_guard lock(hold->mu);
          hold->stop_over = true;
        }
        hold->cv.notify_all();
      }
    };
    auto over = std::make_optional<Over>(hold);
    // The pass works through the mount (the sync folder held open) until it is asked to stop or,
    // should nothing ask it, until the stop is over.
    const auto pass = [hold, root = sync_root()](std::stop_token stop) {
      const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0) return;
      std::unique_lock lock(hold->mu);
      if (!hold->stop_over) {
        hold->in_pass = true;
        hold->cv.notify_all();
        hold->cv.wait(lock, stop, [&] { return hold->stop_over; });
      }
      ::close(dir);
    };
    app::windows_cfapi::set_rows_read_hook_for_testing(pass);
    open_as_app(account());
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(hold->mu);
      return hold->in_pass;
    }));

    std::optional<NamespaceCopy> copy;
    if (c.copy_elsewhere) {
      copy.emplace();
      if (!copy->made())
        std::cout << "not run here (no mount namespace can be made): " << c.name << "\n";
    }
    ovra_core::log::ScopedCapture logs;
    if (c.sign_out) {
      runtime_.reset();  // the registry's copy is the last: its store closes with it
      app::main::teardown_account(*app_, "e2e");
    } else {
      EXPECT_TRUE(app::main::stop_all_runtimes(*app_));
      app::windows_cfapi::disconnect_for_teardown(std::nullopt);
    }
    over.reset();
    app::windows_cfapi::set_rows_read_hook_for_testing({});
    EXPECT_TRUE(logs.contains("sync root disconnected"));
    EXPECT_FALSE(logs.contains("file system busy at unmount, aborting its connection"));
    EXPECT_FALSE(logs.contains("directory still open at unmount"));
    EXPECT_FALSE(app::windows_cfapi::current_connection());
    stop_all();
  }
}

// The folder screen in a managed sync folder: "Alle Dateien" switched off and only "Fotos" chosen,
// with no local path of its own. The chosen folder keeps its place in the sync folder, before and
// after a restart; a top-level folder that no mapping names is still laid out with its own files,
// but nothing new arrives any more in a folder below it, which the walk no longer enters.
TEST_F(OnDemandLifecycleTest, AFolderChoiceHoldsForNewFilesAndAfterARestart) {
  const auto docs = service_.create_folder("Dokumente");
  const auto reports = service_.create_folder("Berichte", docs);
  const auto photos = service_.create_folder("Fotos");
  service_.create_item(docs, "Willkommen.txt", "hallo");
  service_.create_item(reports, "Quartal.pdf", "zahlen");
  service_.create_item(photos, "Strand.jpg", "sand");
  open_as_app(account());
  ASSERT_TRUE(
      eventually([&] { return fs::exists(sync_root() / "Dokumente/Berichte/Quartal.pdf"); }));
  ASSERT_TRUE(eventually([&] { return fs::exists(sync_root() / "Fotos/Strand.jpg"); }));
  ASSERT_TRUE(eventually([&] { return status().running; }));

  // What the folder screen saves and hands to the running engine.
  app::settings::AccountSettings chosen = account();
  chosen.mappings.front().enabled = false;
  app::settings::SyncMapping only_photos;
  only_photos.id = "3b0c5f3e-fotos";
  only_photos.folder_id = photos;
  only_photos.folder_display_path = "Fotos";
  only_photos.local_path = "";  // a managed folder: no local folder of its own
  chosen.mappings.push_back(only_photos);
  ovra_sync::engine::set_mappings(runtime_->engine, app::engine_mappings_for(chosen.mappings));

  service_.create_item(photos, "Neu.jpg", "neues bild");
  service_.create_item(reports, "nicht-ausgewaehlt.txt", "bleibt auf dem Server");
  service_.create_item(docs, "Oben.txt", "oben");
  ASSERT_TRUE(eventually([&] { return fs::exists(sync_root() / "Fotos/Neu.jpg"); }));
  ASSERT_TRUE(eventually([&] { return fs::exists(sync_root() / "Dokumente/Oben.txt"); }));
  ASSERT_TRUE(settle_loop());
  EXPECT_FALSE(fs::exists(sync_root() / "Dokumente/Berichte/nicht-ausgewaehlt.txt"))
      << "a file below a folder that no mapping reaches was laid out";

  stop_all();
  open_as_app(chosen);
  ASSERT_TRUE(eventually([&] { return status().running; })) << status().last_error.value_or("");
  EXPECT_EQ(status().last_error, std::nullopt);
  EXPECT_EQ(read_all(sync_root() / "Fotos/Neu.jpg"), "neues bild");
  EXPECT_EQ(read_all(sync_root() / "Dokumente/Willkommen.txt"), "hallo");
  service_.create_item(photos, "Nach dem Neustart.jpg", "noch ein bild");
  service_.create_item(reports, "auch-nicht.txt", "bleibt auf dem Server");
  ASSERT_TRUE(eventually([&] { return fs::exists(sync_root() / "Fotos/Nach dem Neustart.jpg"); }));
  ASSERT_TRUE(settle_loop());
  EXPECT_EQ(read_all(sync_root() / "Fotos/Nach dem Neustart.jpg"), "noch ein bild");
  EXPECT_FALSE(fs::exists(sync_root() / "Dokumente/Berichte/auch-nicht.txt"));
  EXPECT_FALSE(fs::exists(sync_root() / "Dokumente/Berichte/nicht-ausgewaehlt.txt"));
}

// A folder moved while the program was stopped (nothing mounted: the user moves the directory of
// placeholders itself) is moved on the server at the next start, known by its placeholders'
// identities (their rows keep no digest): nothing is deleted, nothing made twice, and the
// hydrated file is not fetched again. The parameter: where Docs goes.
class OnDemandStoppedFolderMoveTest : public OnDemandLifecycleTest,
                                      public ::testing::WithParamInterface<const char*> {};

TEST_P(OnDemandStoppedFolderMoveTest, IsMovedOnTheServer) {
  const std::string to = GetParam();
  const auto docs = service_.create_folder("Docs");
  service_.create_folder("Other");
  const std::string hydrated = random_bytes(200'000, 7);
  const auto read = service_.create_item(docs, "read.bin", hydrated);
  const auto left = service_.create_item(docs, "left.txt", "never read");
  const auto deeper = service_.create_item(service_.create_folder("Sub", docs), "c.txt", "c");
  open_as_app(account());
  ASSERT_TRUE(eventually([&] { return connected_to("e2e"); }));
  ASSERT_TRUE(eventually([&] {
    return fs::exists(sync_root() / "Docs/Sub/c.txt") && fs::exists(sync_root() / "Docs/left.txt");
  }));
  ASSERT_TRUE(eventually([&] { return read_all(sync_root() / "Docs/read.bin") == hydrated; }));
  ASSERT_TRUE(settle_loop());
  stop_all();

  fs::rename(sync_root() / "Docs", sync_root() / to);
  const size_t downloads = service_.requests("GET", "api/v2/files/items/*/download").size();
  open_as_app(account());
  ASSERT_TRUE(eventually([&] { return status().running; })) << status().last_error.value_or("");
  ASSERT_TRUE(eventually([&] { return connected_to("e2e"); }));
  ASSERT_TRUE(eventually([&] { return service_.find(to) == docs; }))
      << status().last_error.value_or("");
  ASSERT_TRUE(settle_loop());
  EXPECT_EQ(service_.find(to + "/read.bin"), read);
  EXPECT_EQ(service_.find(to + "/left.txt"), left);
  EXPECT_EQ(service_.find(to + "/Sub/c.txt"), deeper);
  EXPECT_EQ(service_.items().size(), 3u);
  EXPECT_TRUE(service_.requests("DELETE", "**").empty());
  EXPECT_TRUE(service_.requests("POST", "api/v2/files/uploads").empty());
  EXPECT_FALSE(fs::exists(sync_root() / "Docs"));
  EXPECT_TRUE(read_all(sync_root() / to / "read.bin") == hydrated);
  EXPECT_EQ(read_all(sync_root() / to / "left.txt"), "never read");
  // Only the file never read is fetched now; the hydrated one kept its content.
  EXPECT_EQ(service_.requests("GET", "api/v2/files/items/*/download").size(), downloads + 1);
  EXPECT_EQ(status().last_error, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(MoveAndRename, OnDemandStoppedFolderMoveTest,
                         ::testing::Values("Other/Docs-moved", "Docs-renamed"));

// A folder rename through the mount that the server puts off (503) waits and goes once the
// server answers: the folder is not laid out again at its old name, nothing is deleted or
// uploaded as new, and the placeholders stay where the user put them.
TEST_F(OnDemandLifecycleTest, APutOffFolderRenameGoesOnceTheServerAnswers) {
  const auto docs = service_.create_folder("Docs");
  const auto a = service_.create_item(docs, "a.txt", "a bytes");
  open_as_app(account());
  ASSERT_TRUE(eventually([&] { return connected_to("e2e"); }));
  ASSERT_TRUE(eventually([&] { return fs::exists(sync_root() / "Docs/a.txt"); }));
  ASSERT_TRUE(eventually([&] { return status().running; }));
  ASSERT_TRUE(settle_loop());

  const std::string patch = "api/v2/files/folders/" + docs;
  service_.inject({"PATCH", patch, 0, ovra_fake::Fault{.status = 503}});
  fs::rename(sync_root() / "Docs", sync_root() / "Docs-renamed");
  ASSERT_TRUE(eventually([&] { return !service_.requests("PATCH", patch).empty(); }, false));
  ASSERT_TRUE(settle_loop());
  // A refresh of the tree meanwhile keeps the folder where the user put it.
  service_.create_item(service_.create_folder("Other"), "x.txt", "x");
  ASSERT_TRUE(eventually([&] { return fs::exists(sync_root() / "Other/x.txt"); }, false));
  ASSERT_TRUE(settle_loop());
  EXPECT_FALSE(fs::exists(sync_root() / "Docs"));
  EXPECT_EQ(service_.find("Docs"), docs);

  service_.clear_faults();
  advance_per_nudge_ = std::chrono::minutes(10);  // the put-off rename comes due again
  ASSERT_TRUE(eventually([&] { return service_.find("Docs-renamed") == docs; }))
      << status().last_error.value_or("");
  ASSERT_TRUE(settle_loop());
  EXPECT_EQ(service_.find("Docs-renamed/a.txt"), a);
  EXPECT_EQ(service_.items().size(), 2u);
  EXPECT_TRUE(service_.requests("DELETE", "**").empty());
  EXPECT_TRUE(service_.requests("POST", "api/v2/files/uploads").empty());
  EXPECT_FALSE(fs::exists(sync_root() / "Docs"));
  EXPECT_EQ(read_all(sync_root() / "Docs-renamed/a.txt"), "a bytes");
  ASSERT_TRUE(eventually([&] { return status().pending_jobs == 0; }));
  EXPECT_EQ(status().last_error, std::nullopt);
}

}  // namespace
}  // namespace e2e
