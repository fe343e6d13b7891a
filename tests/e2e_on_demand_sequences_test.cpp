// Files on demand, through the mount: short sequences of operations on one file made one after the
// other, faster than the program takes them in (a move, a read and a delete; a save and a rename),
// by another program, or by another user on the server. Each ends with the two trees equal and
// nothing left to do.
//
// The runtime runs on real time; every wait is for a state, with a generous guard.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/accounts/runtimes.h"
#include "app/base/tasks.h"
#include "app/cloud_files/windows_cfapi.h"
#include "convergence_check.h"
#include "e2e_on_demand_run.h"
#include "platform/placeholder.h"

namespace e2e {
namespace {

class OnDemandSequenceTest : public OnDemandRunTest {
 protected:
  void TearDown() override {
    stop();
    runtime_.reset();
    app::tasks::stop_all();
    app::windows_cfapi::reset_connection_for_testing();
    app::windows_cfapi::forget_last_pass_counts();
    app::windows_cfapi::set_session_options({});
    app_.reset();
    E2eTest::TearDown();
  }

  void open_on_demand(std::chrono::milliseconds debounce = 100ms) {
    ASSERT_NO_FATAL_FAILURE(OnDemandRunTest::open_on_demand(debounce));
    ASSERT_TRUE(rest_until([&] { return settled(); })) << report("the first sync never settled");
  }

  std::string report(const std::string& what) {
    std::string out = what;
    for (const auto& rel : local_paths()) out += "\n  local " + rel;
    for (const auto& [path, f] : server_files()) {
      out += "\n  server " + path + " v" + std::to_string(f.version) + ": " + f.bytes;
    }
    const auto s = status();
    out += "\n  pending jobs " + std::to_string(s.pending_jobs) + ", placeholder pass pending " +
           (app::windows_cfapi::placeholder_pass_pending() ? "yes" : "no") + ", last error " +
           s.last_error.value_or("none");
    return out;
  }

  std::string make(const std::string& dir, const std::string& name, const std::string& bytes) {
    if (!folders_.contains(dir)) folders_[dir] = service_.create_folder(dir);
    return service_.create_item(folders_[dir], name, bytes);
  }

  // Nothing of the account runs: the runtime, its tasks and the connection ended, so the sync
  // folder is the files themselves.
  void stop_on_demand() {
    stop();
    runtime_.reset();
    app::tasks::stop_all();
    app::windows_cfapi::reset_connection_for_testing();
    app::windows_cfapi::forget_last_pass_counts();
  }

  std::map<std::string, std::string> folders_;
};

// Another program moves a placeholder into another folder, reads it there and deletes it, all
// before the program has taken in the move. A placeholder pass in between must not lay the item
// out again at its old place (its row still names it until the move went): the delete would
// leave that copy behind, of an item the server no longer has.
TEST_F(OnDemandSequenceTest, AMoveAReadAndADeleteInARowLeaveNothingBehind) {
  make("A", "a1.txt", "stays\n");
  const std::string gone = make("B", "b1.txt", "moved, read and deleted\n");
  // The engine takes the events in only after the pass below.
  ASSERT_NO_FATAL_FAILURE(open_on_demand(1500ms));
  const std::string from = (sync_root() / "B" / "b1.txt").string();
  const std::string to = (sync_root() / "A" / "b1.txt").string();
  ASSERT_TRUE(as_another_program([&] {
    return ::rename(from.c_str(), to.c_str()) == 0 && read_through(to.c_str()) &&
           ::unlink(to.c_str()) == 0;
  }));
  app::windows_cfapi::forget_last_pass_counts();
  ASSERT_TRUE(app::windows_cfapi::sync_placeholders(app_, account().id));
  EXPECT_FALSE(fs::exists(from)) << "laid out again at the old place";

  ASSERT_TRUE(rest_until([&] { return settled() && !service_.content(gone); }))
      << report("never came to rest with the item deleted");
  EXPECT_EQ(local_paths(), std::vector<std::string>{"A/a1.txt"});
  EXPECT_EQ(status().open_conflicts, 0);
}

// Another program moves a placeholder and reads it at once under its new name, a read that takes a
// while to hydrate, then deletes it. The hydration hides the program's writes of the new name from
// the watcher, never the move onto it: the move and the delete both reach the server.
TEST_F(OnDemandSequenceTest, AMoveOntoANameBeingHydratedAndItsDeleteReachTheServer) {
  make("A", "a1.txt", "stays\n");
  const std::string gone = make("B", "b1.txt", "moved, read slowly and deleted\n");
  ASSERT_NO_FATAL_FAILURE(open_on_demand());
  service_.inject(ovra_fake::FaultRule{"GET", "api/v2/files/items/*/download", 1,
                                       ovra_fake::Fault{.delay = 2s}});
  const std::string from = (sync_root() / "B" / "b1.txt").string();
  const std::string to = (sync_root() / "A" / "b1.txt").string();
  ASSERT_TRUE(as_another_program([&] {
    return ::rename(from.c_str(), to.c_str()) == 0 && read_through(to.c_str()) &&
           ::unlink(to.c_str()) == 0;
  }));

  ASSERT_TRUE(rest_until([&] { return settled() && !service_.content(gone); }))
      << report("never came to rest with the item deleted");
  EXPECT_EQ(local_paths(), std::vector<std::string>{"A/a1.txt"});
}

// Another program saves over a placeholder and renames it at once: the save goes up with the
// rename, to the same item, whichever of the two the program sees first.
TEST_F(OnDemandSequenceTest, ASaveAndARenameInARowBothReachTheItem) {
  const std::string item = make("A", "a1.txt", "the server's bytes\n");
  make("A", "a2.txt", "stays\n");
  ASSERT_NO_FATAL_FAILURE(open_on_demand());
  const std::string from = (sync_root() / "A" / "a1.txt").string();
  const std::string to = (sync_root() / "A" / "r1.txt").string();
  const std::string saved = "saved over, then renamed\n";
  ASSERT_TRUE(as_another_program([&] { return write_with(from.c_str(), O_TRUNC, saved); }));
  ASSERT_TRUE(as_another_program([&] { return ::rename(from.c_str(), to.c_str()) == 0; }));

  ASSERT_TRUE(rest_until([&] {
    const auto server = server_files();
    const auto it = server.find("A/r1.txt");
    return settled() && it != server.end() && it->second.ulid == item && it->second.bytes == saved;
  })) << report("the save never went up with the rename");
  EXPECT_EQ(local_paths(), (std::vector<std::string>{"A/a2.txt", "A/r1.txt"}));
  EXPECT_EQ(status().open_conflicts, 0);
}

// Another user renames an item and deletes it before the program has seen either: the rename
// finds nothing to move, and nothing is left waiting or tried again.
TEST_F(OnDemandSequenceTest, AServerRenameOfAnItemDeletedSinceEndsWithTheDelete) {
  const std::string gone = make("A", "a1.txt", "renamed, then deleted\n");
  make("A", "a2.txt", "stays\n");
  ASSERT_NO_FATAL_FAILURE(open_on_demand());
  // Paused, so that the program reads both changes in one page of the feed.
  ovra_sync::engine::pause(runtime_->engine);
  service_.rename_item(gone, "r1.txt");
  service_.delete_item(gone);
  ovra_sync::engine::resume(runtime_->engine);

  ASSERT_TRUE(rest_until([&] { return settled(); })) << report("never came to rest");
  EXPECT_EQ(local_paths(), std::vector<std::string>{"A/a2.txt"});
}

// Another program renames a placeholder away (and, in some rows, deletes it at its new name); once
// that has reached the server, another user adds a new file at the old name. The new file must
// come down: the old name being left by a rename once says nothing about a later item there.
TEST_F(OnDemandSequenceTest, ANewServerFileAtANameRenamedAwayComesDown) {
  struct Row {
    const char* name;
    bool delete_after;
  };
  const Row rows[] = {{"kept.txt", false}, {"deleted.txt", true}};
  for (const Row& row : rows) make("A", row.name, std::string("old ") + row.name);
  ASSERT_NO_FATAL_FAILURE(open_on_demand());
  for (const Row& row : rows) {
    const std::string from = (sync_root() / "A" / row.name).string();
    const std::string to = (sync_root() / "A" / (std::string("moved-") + row.name)).string();
    ASSERT_TRUE(as_another_program([&] {
      return ::rename(from.c_str(), to.c_str()) == 0 &&
             (!row.delete_after || ::unlink(to.c_str()) == 0);
    })) << row.name;
  }
  ASSERT_TRUE(rest_until([&] { return settled() && server_files().size() == 1; }))
      << report("the renames and the delete never reached the server");

  for (const Row& row : rows) make("A", row.name, std::string("new ") + row.name);
  ASSERT_TRUE(rest_until([&] { return settled(); }))
      << report("a new server file at a name renamed away never came down");
  EXPECT_EQ(local_paths(),
            (std::vector<std::string>{"A/deleted.txt", "A/kept.txt", "A/moved-kept.txt"}));
}

// The same for a folder: another program renames it, and once that reached the server another user
// makes a new folder with a file at the old name.
TEST_F(OnDemandSequenceTest, ANewServerFolderAtANameRenamedAwayComesDown) {
  make("A", "a1.txt", "in the renamed folder\n");
  ASSERT_NO_FATAL_FAILURE(open_on_demand());
  const std::string from = (sync_root() / "A").string();
  const std::string to = (sync_root() / "B").string();
  ASSERT_TRUE(as_another_program([&] { return ::rename(from.c_str(), to.c_str()) == 0; }));
  ASSERT_TRUE(rest_until([&] { return settled() && server_files().contains("B/a1.txt"); }))
      << report("the folder rename never reached the server");

  folders_.erase("A");
  make("A", "new.txt", "in the new folder\n");
  ASSERT_TRUE(rest_until([&] { return settled(); }))
      << report("a new server folder at a name renamed away never came down");
  EXPECT_EQ(local_paths(), (std::vector<std::string>{"A/new.txt", "B/a1.txt"}));
}

// Another program renames a file the moment the program has laid it out (its own creation still
// within the watcher's delay): the rename reaches the server, or the trees are not at rest.
TEST_F(OnDemandSequenceTest, AFileRenamedJustAfterItCameDownIsRenamedOnTheServer) {
  const std::string item = make("C", "c.txt", "renamed at once\n");
  ASSERT_NO_FATAL_FAILURE(open_on_demand());
  const std::string from = (sync_root() / "C" / "c.txt").string();
  const std::string to = (sync_root() / "C" / "d.txt").string();
  ASSERT_TRUE(as_another_program([&] { return ::rename(from.c_str(), to.c_str()) == 0; }));
  ASSERT_TRUE(rest_until([&] {
    const auto server = server_files();
    return settled() && server.contains("C/d.txt") && server.at("C/d.txt").ulid == item;
  })) << report("the rename never reached the server");
}

// Changes made while the program does not look: stopped (nothing mounted, the files changed where
// they lie) or paused (the parameter).
class WhileAwayTest : public OnDemandSequenceTest, public ::testing::WithParamInterface<bool> {};

// Another program deletes placeholders, read or never read, and in some rows another user renames
// the item meanwhile. Once the program looks again each is the user's delete, as it would have
// been while running: the item goes on the server and nothing comes back at either name.
TEST_P(WhileAwayTest, PlaceholdersDeletedAreDeletedOnTheServer) {
  const bool paused = GetParam();
  struct Row {
    const char* name;
    bool read;
    const char* server_rename;  // nullptr: no change on the server
  };
  const Row rows[] = {{"unread.txt", false, nullptr},
                      {"read.txt", true, nullptr},
                      {"unread-renamed.txt", false, "renamed-1.txt"},
                      {"read-renamed.txt", true, "renamed-2.txt"}};
  std::map<std::string, std::string> items;
  for (const Row& row : rows) items[row.name] = make("A", row.name, std::string("old ") + row.name);
  make("A", "stays.txt", "stays\n");
  ASSERT_NO_FATAL_FAILURE(open_on_demand());
  for (const Row& row : rows) {
    if (row.read) {
      ASSERT_TRUE(read_all(sync_root() / "A" / row.name)) << row.name;
    }
  }
  ASSERT_TRUE(rest_until([&] { return settled(); })) << report("never came to rest");

  if (paused) {
    ovra_sync::engine::pause(runtime_->engine);
    ASSERT_TRUE(settle_loop());
  } else {
    stop_on_demand();
  }
  for (const Row& row : rows) {
    ASSERT_TRUE(remove_as_another_program(sync_root() / "A" / row.name)) << row.name;
    if (row.server_rename) service_.rename_item(items[row.name], row.server_rename);
  }
  if (paused) {
    ovra_sync::engine::resume(runtime_->engine);
  } else {
    ASSERT_NO_FATAL_FAILURE(open_on_demand());
  }

  ASSERT_TRUE(rest_until([&] {
    return settled() && std::none_of(std::begin(rows), std::end(rows), [&](const Row& row) {
             return service_.item(items[row.name]).has_value();
           });
  })) << report("a delete made while away never reached the server");
  EXPECT_EQ(local_paths(), std::vector<std::string>{"A/stays.txt"});
}

INSTANTIATE_TEST_SUITE_P(OnDemandSequence, WhileAwayTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Paused" : "Stopped";
                         });

// Another program renames placeholders while the program does not look, read or never read, and
// another user changes their items meanwhile: once it looks again each item has the new name, and
// the file there holds the server's new bytes.
TEST_P(WhileAwayTest, PlaceholdersRenamedWhileTheServerEditsKeepBoth) {
  const bool paused = GetParam();
  struct Row {
    const char* name;
    bool read;
  };
  const Row rows[] = {{"unread.txt", false}, {"read.txt", true}};
  std::map<std::string, std::string> items;
  for (const Row& row : rows) items[row.name] = make("A", row.name, std::string("old ") + row.name);
  ASSERT_NO_FATAL_FAILURE(open_on_demand());
  for (const Row& row : rows) {
    if (row.read) {
      ASSERT_TRUE(read_all(sync_root() / "A" / row.name)) << row.name;
    }
  }
  ASSERT_TRUE(rest_until([&] { return settled(); })) << report("never came to rest");

  if (paused) {
    ovra_sync::engine::pause(runtime_->engine);
    ASSERT_TRUE(settle_loop());
  } else {
    stop_on_demand();
  }
  for (const Row& row : rows) {
    const std::string from = (sync_root() / "A" / row.name).string();
    const std::string to = (sync_root() / "A" / (std::string("new-") + row.name)).string();
    ASSERT_TRUE(as_another_program([&] { return ::rename(from.c_str(), to.c_str()) == 0; }))
        << row.name;
    service_.update_content(items[row.name], std::string("new ") + row.name);
  }
  if (paused) {
    ovra_sync::engine::resume(runtime_->engine);
  } else {
    ASSERT_NO_FATAL_FAILURE(open_on_demand());
  }

  ASSERT_TRUE(rest_until([&] {
    const auto server = server_files();
    return settled() && std::all_of(std::begin(rows), std::end(rows), [&](const Row& row) {
             const auto it = server.find(std::string("A/new-") + row.name);
             return it != server.end() && it->second.ulid == items[row.name] &&
                    it->second.bytes == std::string("new ") + row.name;
           });
  })) << report("a rename and a server edit were not both kept");
  for (const Row& row : rows) {
    EXPECT_EQ(read_all(sync_root() / "A" / (std::string("new-") + row.name)),
              std::string("new ") + row.name);
  }
  EXPECT_EQ(status().open_conflicts, 0);
}

// The user pauses while the program is busy (an upload waits for the server) and deletes a
// placeholder before the program has taken the pause in: the delete still reaches the server once
// it resumes.
TEST_F(OnDemandSequenceTest, ADeleteMadeBeforeThePauseWasTakenInReachesTheServer) {
  const std::string gone = make("A", "gone.txt", "deleted while the pause waits\n");
  make("A", "stays.txt", "stays\n");
  ASSERT_NO_FATAL_FAILURE(open_on_demand());
  service_.inject(
      ovra_fake::FaultRule{"POST", "api/v2/files/uploads", 1, ovra_fake::Fault{.hang = true}});
  const std::string made = (sync_root() / "A" / "new.txt").string();
  ASSERT_TRUE(as_another_program([&] { return write_with(made.c_str(), O_CREAT, "new\n"); }));
  ASSERT_TRUE(
      eventually([&] { return !service_.requests("POST", "api/v2/files/uploads").empty(); }, false))
      << report("the upload never began");

  ovra_sync::engine::pause(runtime_->engine);
  ASSERT_TRUE(remove_as_another_program(sync_root() / "A" / "gone.txt"));
  // Ten times the watcher's delay, so that the removal mostly waits behind the pause for the
  // loop; whichever comes first, the delete must reach the server.
  std::this_thread::sleep_for(1s);
  service_.clear_faults();  // the loop goes on, and takes the pause in
  ASSERT_TRUE(settle_loop());
  ovra_sync::engine::resume(runtime_->engine);

  ASSERT_TRUE(rest_until([&] { return settled() && !service_.item(gone).has_value(); }))
      << report("a delete made before the pause was taken in never reached the server");
  EXPECT_EQ(local_paths(), (std::vector<std::string>{"A/new.txt", "A/stays.txt"}));
}

}  // namespace
}  // namespace e2e
