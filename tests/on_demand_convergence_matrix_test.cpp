// The convergence matrix with files on demand, through the mount: each window in which the engine
// does not look (paused; stopped, the mount down; signed out and in again; a rename put off by a
// refused request; put off, then stopped) or does (running), times a local change made by another
// program, times a change made on the server meanwhile to the same item or its folder. Each cell
// runs to rest and is checked as a whole (convergence_check.h): the trees equal name for name and
// byte for byte, a placeholder never read compared by its version and size (the check hydrates
// nothing), or each difference held on purpose and shown; every save kept; nothing doubled; no
// hidden name; nothing retried for ever.
//
// While stopped or signed out nothing is mounted: the user sees the bare placeholders under their
// names and changes them there. Signed out is the account page's sign-out (the runtime stopped,
// the mount released, the account's state database gone), then a new pairing and a start. A
// placeholder never read has no content and no permission bits there: its owner gives it some and
// writes it whole (a write into the middle would keep holes). Through the mount an edit of a
// never-read placeholder appends, which hydrates it first.
//
// Cells that cannot apply: a new local folder has no server item for the server to change. A
// dropped connection in place of the refusal is left to the mirror matrix: the fake's cut answer
// may reach the client only minutes later on a busy machine, too slow for real time.
//
// The runtime runs on real time; every wait is for a state with a generous guard, while the test
// clock runs far ahead (retries, the guard's hold and the runner's giving up all come due).
// CI runs one cell per window and local change (the first server change whose cell is not known to
// fail) and the named cases; the whole matrix with OVRA_ON_DEMAND_MATRIX=all, the cells known to
// fail alone with OVRA_ON_DEMAND_MATRIX=known.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/accounts/runtimes.h"
#include "app/base/tasks.h"
#include "app/cloud_files/windows_cfapi.h"
#include "convergence_cells.h"
#include "convergence_check.h"
#include "e2e_on_demand_run.h"
#include "ovra_core/log.h"
#include "ovra_sync/engine.h"
#include "ovra_sync/safety.h"
#include "platform/placeholder.h"

namespace e2e {
namespace {

using convergence::Cell;
using convergence::CellRun;
using convergence::Local;
using convergence::RestFacts;
using convergence::Server;
using convergence::Tree;
using convergence::Window;

// Nothing is mounted while the local change is made.
bool unmounted(const Cell& c) {
  return c.window == Window::kStopped || c.window == Window::kSignedOut ||
         c.window == Window::kPutOffThenStopped;
}
bool applies(const Cell& c) {
  return convergence::applies_in_both_modes(c) && c.window != Window::kPutOffDropped;
}

// Cells known to fail that nobody mends yet. They never run in CI; the whole-matrix run runs and
// reports them. Each line: the cell and the first thing its check finds (with how many more).
// Families: a folder renamed or moved while paused or stopped is not found again (placeholder rows
// have no digest to know it by); both sides editing at once while running end with a conflict
// copy on each side; a save made just after a read is lost when the server deletes the item at
// once; a rename or move made while stopped meets a server rename, move or delete of its item;
// a rename made while not watching meets another user's lock, unshown; after a sign-out, a new
// file at the name of a renamed item is left only local; a put-off rename whose item the server
// deletes or renames while stopped leaves a file behind.
const std::set<std::string> kKnownFailing = {
    // Running
    "Running_EditUnread_ServerEdit",  // bytes differ: Docs/victim.txt (+1)
    "Running_Edit_ServerDelete",      // a save was lost: 'local edit of Running_Edit_ServerDelete'
    "Running_Edit_ServerEdit",        // bytes differ: Docs/victim.txt (+1)
    // Stopped
    "Stopped_FolderMove_ServerDelete",          // folder moved unwatched: no digest
    "Stopped_FolderMove_ServerEdit",            // folder moved unwatched: no digest
    "Stopped_FolderMove_ServerFolderRename",    // folder moved unwatched: no digest
    "Stopped_FolderMove_ServerLock",            // folder moved unwatched: no digest
    "Stopped_FolderMove_ServerMove",            // folder moved unwatched: no digest
    "Stopped_FolderMove_ServerNone",            // only local: Other/Docs/keep.txt (+3)
    "Stopped_FolderMove_ServerRename",          // folder moved unwatched: no digest
    "Stopped_FolderRename_ServerDelete",        // only local: Docs-local/keep.txt (+3)
    "Stopped_FolderRename_ServerEdit",          // only local: Docs-local/keep.txt (+3)
    "Stopped_FolderRename_ServerFolderRename",  // folder moved unwatched: no digest
    "Stopped_FolderRename_ServerLock",          // folder moved unwatched: no digest
    "Stopped_FolderRename_ServerMove",          // folder moved unwatched: no digest
    "Stopped_FolderRename_ServerNone",          // only local: Docs-local/keep.txt (+3)
    "Stopped_FolderRename_ServerRename",        // folder moved unwatched: no digest
    "Stopped_MoveToFolder_ServerDelete",        // only local: Other/victim.txt
    "Stopped_MoveToFolder_ServerRename",        // only local: Other/victim.txt
    "Stopped_RenameOntoOld_ServerDelete",       // only local: Docs/renamed.txt
    "Stopped_RenameOntoOld_ServerLock",         // a difference held for the lock is not shown (+3)
    "Stopped_RenameOntoOld_ServerMove",         // only local: Docs/renamed.txt (+2)
    "Stopped_RenameOntoOld_ServerRename",       // only local: Docs/renamed.txt (+2)
    "Stopped_RenameThenNewAtOld_ServerDelete",  // only local: Docs/renamed.txt
    "Stopped_RenameThenNewAtOld_ServerLock",    // a difference held for the lock is not shown (+3)
    "Stopped_RenameThenNewAtOld_ServerMove",    // only local: Docs/renamed.txt (+1)
    "Stopped_RenameThenNewAtOld_ServerRename",  // only local: Docs/renamed.txt (+1)
    "Stopped_Rename_ServerDelete",              // only local: Docs/renamed2.txt
    "Stopped_Rename_ServerMove",                // only local: Docs/renamed2.txt
    "Stopped_Rename_ServerRename",              // only local: Docs/renamed2.txt
    // Paused
    "Paused_Delete_ServerEdit",                 // retried for ever: 0 jobs (+1)
    "Paused_Delete_ServerLock",                 // a difference held for the lock is not shown (+1)
    "Paused_Delete_ServerNone",                 // only on the server: Docs/victim.txt
    "Paused_EditUnread_ServerEdit",             // only local: Docs/victim (D9EW0J).txt (+2)
    "Paused_Edit_ServerEdit",                   // only local: Docs/victim (Z3JJ3N).txt (+2)
    "Paused_FolderMove_ServerDelete",           // retried for ever: 3 jobs (+8)
    "Paused_FolderMove_ServerEdit",             // retried for ever: 3 jobs (+9)
    "Paused_FolderMove_ServerFolderRename",     // retried for ever: 3 jobs (+9)
    "Paused_FolderMove_ServerLock",             // retried for ever: 0 jobs (+9)
    "Paused_FolderMove_ServerMove",             // only local: Other/Docs/keep.txt (+6)
    "Paused_FolderMove_ServerNone",             // only local: Other/Docs/keep.txt (+7)
    "Paused_FolderMove_ServerRename",           // retried for ever: 3 jobs (+9)
    "Paused_FolderRename_ServerDelete",         // only local: Docs-local/keep.txt (+6)
    "Paused_FolderRename_ServerEdit",           // only local: Docs-local/keep.txt (+7)
    "Paused_FolderRename_ServerFolderRename",   // only local: Docs-local/keep.txt (+7)
    "Paused_FolderRename_ServerLock",           // retried for ever: 3 jobs (+9)
    "Paused_FolderRename_ServerMove",           // only local: Docs-local/keep.txt (+6)
    "Paused_FolderRename_ServerNone",           // only local: Docs-local/keep.txt (+7)
    "Paused_FolderRename_ServerRename",         // only local: Docs-local/keep.txt (+7)
    "Paused_MoveToFolder_ServerDelete",         // only local: Other/victim.txt
    "Paused_RenameOntoOld_ServerDelete",        // only local: Docs/renamed.txt
    "Paused_RenameOntoOld_ServerEdit",          // bytes differ: Docs/victim.txt
    "Paused_RenameOntoOld_ServerFolderRename",  // bytes differ: Docs-server/victim.txt
    "Paused_RenameOntoOld_ServerLock",          // a difference held for the lock is not shown (+1)
    "Paused_RenameOntoOld_ServerMove",          // bytes differ: Other/victim.txt (+1)
    "Paused_RenameOntoOld_ServerRename",        // bytes differ: Docs/server-renamed.txt (+1)
    "Paused_RenameThenNewAtOld_ServerDelete",   // only local: Docs/renamed.txt
    "Paused_RenameThenNewAtOld_ServerEdit",     // a save is on 2 items
    "Paused_RenameThenNewAtOld_ServerFolderRename",  // a save is on 2 items
    "Paused_RenameThenNewAtOld_ServerLock",          // bytes differ: Docs/victim.txt
    "Paused_RenameThenNewAtOld_ServerMove",          // a save is on 2 items
    "Paused_RenameThenNewAtOld_ServerRename",        // a save is on 2 items
    // SignedOut
    "SignedOut_RenameThenNewAtOld_ServerNone",          // only local: Docs/victim.txt (+1)
    "SignedOut_RenameThenNewAtOld_ServerEdit",          // only local: Docs/victim.txt (+1)
    "SignedOut_RenameThenNewAtOld_ServerDelete",        // only local: Docs/victim.txt (+1)
    "SignedOut_RenameThenNewAtOld_ServerRename",        // only local: Docs/victim.txt (+1)
    "SignedOut_RenameThenNewAtOld_ServerMove",          // only local: Docs/victim.txt (+1)
    "SignedOut_RenameThenNewAtOld_ServerFolderRename",  // only local: Docs/victim.txt (+1)
    "SignedOut_RenameThenNewAtOld_ServerLock",          // only local: Docs/victim.txt (+1)
    // PutOffThenStopped
    "PutOffThenStopped_None_ServerDelete",                // only local: Docs/victim.txt
    "PutOffThenStopped_None_ServerRename",                // only local: Docs/renamed.txt
    "PutOffThenStopped_FolderMove_ServerDelete",          // folder moved unwatched: no digest
    "PutOffThenStopped_FolderMove_ServerEdit",            // folder moved unwatched: no digest
    "PutOffThenStopped_FolderMove_ServerFolderRename",    // folder moved unwatched: no digest
    "PutOffThenStopped_FolderMove_ServerLock",            // folder moved unwatched: no digest
    "PutOffThenStopped_FolderMove_ServerMove",            // folder moved unwatched: no digest
    "PutOffThenStopped_FolderMove_ServerNone",            // retried for ever: 3 jobs (+5)
    "PutOffThenStopped_FolderMove_ServerRename",          // folder moved unwatched: no digest
    "PutOffThenStopped_FolderRename_ServerDelete",        // folder moved unwatched: no digest
    "PutOffThenStopped_FolderRename_ServerEdit",          // folder moved unwatched: no digest
    "PutOffThenStopped_FolderRename_ServerFolderRename",  // folder moved unwatched: no digest to
                                                          // find it
    "PutOffThenStopped_FolderRename_ServerLock",          // folder moved unwatched: no digest
    "PutOffThenStopped_FolderRename_ServerMove",          // folder moved unwatched: no digest
    "PutOffThenStopped_FolderRename_ServerNone",          // only local: Docs-local/keep.txt (+3)
    "PutOffThenStopped_FolderRename_ServerRename",        // folder moved unwatched: no digest
};

// The named cases CI runs (once off the known list) besides one cell per window and local change.
const std::set<std::string> kNamedCases = {
    "Running_Rename_ServerDelete",      // a renamed placeholder whose item went
    "Paused_Rename_ServerDelete",       // ... renamed while paused
    "Stopped_Edit_ServerDelete",        // a save where the item went while stopped
    "Stopped_Edit_ServerRename",        // a save whose file a server rename moves
    "Running_Edit_ServerLock",          // a save held back by a lock goes when it goes
    "Running_MoveToFolder_ServerLock",  // the move of a file another user locks
};

class OnDemandCell : public OnDemandRunTest {
 public:
  explicit OnDemandCell(Cell cell) : cell_(cell) {}

  void TestBody() override {
    ASSERT_NO_FATAL_FAILURE(seed_tree());
    ASSERT_NO_FATAL_FAILURE(run_window());
    check();
  }

 private:
  void seed_tree() {
    seed_ = convergence::seed_server(service_);
    ASSERT_NO_FATAL_FAILURE(open_on_demand());
    ASSERT_TRUE(rest_until([&] { return settled(); })) << report("the first sync never settled");
    if (cell_.local == Local::kEdit) {
      // The file the user edits was opened before.
      ASSERT_TRUE(read_in_child(sync_root() / "Docs/victim.txt"));
      ASSERT_TRUE(rest_until([&] {
        auto state = app::platform::get_placeholder_state(sync_root() / "Docs/victim.txt");
        return state && *state && (*state)->fully_present() && settled();
      })) << report("the read file never settled");
    }
  }

  // The bytes of a save of the user's; each is unique.
  std::string save(const std::string& what) { return what + " of " + cell_.name(); }
  void keep_save(std::string bytes) { run_.live_saves.push_back(std::move(bytes)); }

  fs::path at(const fs::path& rel) const { return sync_root() / rel; }

  void rename(const fs::path& from, const fs::path& to) {
    ASSERT_TRUE(rename_in_child(at(from), at(to))) << from << " -> " << to;
  }
  void make_new(const fs::path& rel, const std::string& bytes) {
    ASSERT_TRUE(write_in_child(at(rel), bytes, O_CREAT | O_EXCL)) << rel;
    keep_save(bytes);
  }
  // A save over the whole file; where nothing is mounted its owner first gives a placeholder
  // without content its permission bits (as `open_as_owner`).
  void overwrite(const fs::path& rel, const std::string& bytes) {
    const fs::path p = at(rel);
    ASSERT_TRUE(as_another_program([&] {
      const int fd = open_as_owner(p, O_WRONLY | O_TRUNC);
      if (fd < 0) return false;
      const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
      return ::close(fd) == 0 && ok;
    })) << rel;
    keep_save(bytes);
  }

  void local_change() {
    const fs::path item = cell_.item_path();
    switch (cell_.local) {
      case Local::kEdit:
        ASSERT_NO_FATAL_FAILURE(overwrite(item, save("local edit")));
        break;
      case Local::kEditUnread:
        if (unmounted(cell_)) {
          ASSERT_NO_FATAL_FAILURE(overwrite(item, save("local edit")));
        } else {
          const std::string added = save(" appended");
          ASSERT_TRUE(write_in_child(at(item), added, O_APPEND));
          keep_save("victim v1" + added);
        }
        break;
      case Local::kDelete:
        ASSERT_TRUE(unlink_in_child(at(item)));
        break;
      case Local::kRename:
        ASSERT_NO_FATAL_FAILURE(rename(item, "Docs/renamed2.txt"));
        break;
      case Local::kRenameThenNewAtOld:
        if (!cell_.put_off()) {
          ASSERT_NO_FATAL_FAILURE(rename(item, "Docs/renamed.txt"));
        }
        ASSERT_NO_FATAL_FAILURE(make_new("Docs/victim.txt", save("new file at the old name")));
        break;
      case Local::kRenameOntoOld:
        if (!cell_.put_off()) {
          ASSERT_NO_FATAL_FAILURE(rename(item, "Docs/renamed.txt"));
        }
        ASSERT_NO_FATAL_FAILURE(rename("Docs/other.txt", "Docs/victim.txt"));
        break;
      case Local::kMoveToFolder:
        ASSERT_NO_FATAL_FAILURE(rename(item, fs::path("Other") / item.filename()));
        break;
      case Local::kFolderRename:
        ASSERT_NO_FATAL_FAILURE(rename("Docs", "Docs-local"));
        break;
      case Local::kFolderMove:
        ASSERT_NO_FATAL_FAILURE(rename("Docs", "Other/Docs"));
        break;
      case Local::kNewFolderWithFiles: {
        const std::string dir = at("New").string();
        ASSERT_TRUE(as_another_program([&] { return ::mkdir(dir.c_str(), 0755) == 0; }));
        ASSERT_NO_FATAL_FAILURE(make_new("New/n1.txt", save("new folder file 1")));
        ASSERT_NO_FATAL_FAILURE(make_new("New/n2.txt", save("new folder file 2")));
        break;
      }
      case Local::kNone:
        break;
    }
  }

  void server_change() { convergence::server_change(service_, cell_.server, seed_); }

  // Signs out as the account page does (the runtime stopped, the mount released, the account's
  // state gone); `sign_in` pairs the device again and opens the account as a start does.
  void sign_out() {
    runtime_.reset();  // the registry's copy is the last: its store closes with it
    app::main::teardown_account(*app_, account().id);
    forget_loop();
    restart_later();
  }
  void sign_in() {
    token_ = service_.issue_token();
    ASSERT_NO_FATAL_FAILURE(open_on_demand());
  }

  // Nothing mounted: the user sees every file under its name, the bare placeholders.
  void expect_bare_placeholders() {
    for (const auto& [path, f] : server_files()) {
      EXPECT_TRUE(fs::exists(at(path))) << path << " is not there while nothing is mounted";
    }
  }

  // The rename of the item, refused by the server until the window ends.
  void put_off_rename() {
    service_.inject(
        {"PATCH", "api/v2/files/items/" + seed_.victim, 0, ovra_fake::Fault{.status = 503}});
    ASSERT_NO_FATAL_FAILURE(rename("Docs/victim.txt", "Docs/renamed.txt"));
    ASSERT_TRUE(eventually([&] {
      return !service_.requests("PATCH", "api/v2/files/items/" + seed_.victim).empty();
    })) << report("the rename was never sent");
  }

  // The engine has taken in what the watcher reports of the changes just made. It only makes sure
  // the window is the one the cell names; the check does not depend on it.
  void let_the_engine_look() {
    std::this_thread::sleep_for(300ms);  // past the watcher's debounce
    ASSERT_TRUE(settle_loop());
  }

  void run_window() {
    switch (cell_.window) {
      case Window::kRunning:
        ASSERT_NO_FATAL_FAILURE(local_change());
        server_change();
        break;
      case Window::kPaused: {
        ovra_sync::engine::pause(runtime_->engine);
        ASSERT_TRUE(eventually([&] { return status().paused; }, false));
        ASSERT_NO_FATAL_FAILURE(local_change());
        server_change();
        ASSERT_NO_FATAL_FAILURE(let_the_engine_look());
        ovra_sync::engine::resume(runtime_->engine);
        break;
      }
      case Window::kStopped:
        restart_later();
        expect_bare_placeholders();
        ASSERT_NO_FATAL_FAILURE(local_change());
        server_change();
        ASSERT_NO_FATAL_FAILURE(open_on_demand());
        break;
      case Window::kSignedOut:
        ASSERT_NO_FATAL_FAILURE(sign_out());
        expect_bare_placeholders();
        ASSERT_NO_FATAL_FAILURE(local_change());
        server_change();
        run_.watch_deletes(service_);
        ASSERT_NO_FATAL_FAILURE(sign_in());
        break;
      case Window::kPutOffDropped:  // does not apply
      case Window::kPutOff503:
        ASSERT_NO_FATAL_FAILURE(put_off_rename());
        ASSERT_NO_FATAL_FAILURE(local_change());
        server_change();
        ASSERT_NO_FATAL_FAILURE(let_the_engine_look());
        service_.clear_faults();
        break;
      case Window::kPutOffThenStopped:
        ASSERT_NO_FATAL_FAILURE(put_off_rename());
        restart_later();
        ASSERT_NO_FATAL_FAILURE(local_change());
        server_change();
        service_.clear_faults();
        ASSERT_NO_FATAL_FAILURE(open_on_demand());
        break;
    }
    run_to_rest(cell_.server == Server::kLock);
  }

  // The local tree without hydrating anything: a placeholder lacking content reads as the server's
  // bytes at its path when it holds that version (in sync, same version and size), else as a
  // description of itself; any other file by its bytes.
  Tree local_tree() {
    const auto server = server_files();
    return local_tree_by([&](const fs::path& path, const std::string& rel) -> std::string {
      auto state = app::platform::get_placeholder_state(path);
      if (!state || !*state || (*state)->fully_present()) {
        return read_all(path).value_or("<unreadable>");
      }
      auto on_server = server.find(rel);
      if (on_server != server.end() && holds(rel, on_server->second))
        return on_server->second.bytes;
      return "<placeholder v" + (*state)->version + ", " + std::to_string((*state)->size) +
             " bytes" + ((*state)->in_sync ? "" : ", not in sync") + ">";
    });
  }

  struct Snapshot {
    Tree local;
    Tree server;
    std::optional<std::string> last_error;
    std::set<std::string> held_deletes;  // a delete held while another user locks the item stays
    int64_t pending_jobs = 0;
    bool operator==(const Snapshot&) const = default;
  };

  // Nothing queued, no placeholder pass waiting, and the trees, the status and the held deletes
  // the same for four seconds of real time, days of the test clock: every poll, retry and hold
  // has come due meanwhile. Still going at the guard: retried for ever. While another user holds
  // the lock, a job held for it waits as long as the status names the lock.
  void run_to_rest(bool lock_held = false) {
    // A cell that must end with equal trees waits for them first: the watcher's report of a
    // change made through the mount may come late (as an ordinary user), and a quiet spell before
    // it says nothing.
    // Under another user's lock the wait ends as well once the status names the lock.
    const auto lock_shown = [&] {
      const auto shown = status().last_error;
      return shown && shown->find(convergence::kLockedText) != std::string::npos;
    };
    if (lock_held || expectation().held.empty()) {
      (void)rest_until([&] { return settled() || (lock_held && lock_shown()); }, 900s, 60s);
    }
    std::optional<Snapshot> last;
    auto since = std::chrono::steady_clock::now();
    run_.at_rest = rest_until(
        [&] {
          const auto s = status();
          const bool held_for_lock =
              lock_held && s.last_error &&
              s.last_error->find(convergence::kLockedText) != std::string::npos;
          const bool quiet = (s.pending_jobs == 0 || held_for_lock) &&
                             !app::windows_cfapi::placeholder_pass_pending();
          Snapshot now{
              local_tree(), convergence::server_tree(service_), s.last_error, {}, s.pending_jobs};
          for (const auto& d : ovra_sync::safety::pending_deletes(runtime_->engine.safety)) {
            now.held_deletes.insert(d.item_ulid);
          }
          if (!quiet || !last || !(*last == now)) {
            last = std::move(now);
            since = std::chrono::steady_clock::now();
            return false;
          }
          return std::chrono::steady_clock::now() - since >= 4s;
        },
        900s, 120s);
  }

  RestFacts facts() { return run_.facts(local_tree(), service_, status()); }

  std::string report(const std::string& what) {
    std::string out = cell_.name() + ": " + what;
    for (const auto& d :
         convergence::differences(local_tree(), convergence::server_tree(service_))) {
      out += "\n  " + convergence::to_string(d);
    }
    const auto s = status();
    out += "\n  pending jobs " + std::to_string(s.pending_jobs) + ", open conflicts " +
           std::to_string(s.open_conflicts) + ", last error " + s.last_error.value_or("none");
    return out;
  }

  // Besides what both modes may end with: where both sides edited the item, the server's version
  // is kept beside the user's save under a conflict name, shown as an open conflict.
  convergence::Expectation expectation() const {
    auto e = convergence::expectation(cell_);
    if ((cell_.local == Local::kEdit || cell_.local == Local::kEditUnread) &&
        cell_.server == Server::kEdit) {
      e.held.push_back({convergence::Difference::kOnlyLocal,
                        "Docs/" + fs::path(cell_.item_path()).stem().string() + " (",
                        {convergence::Shown::kConflicts, ""}});
    }
    return e;
  }

  void check() {
    const auto expect = expectation();
    if (cell_.server == Server::kLock) {
      // While the other user holds the lock, what the engine holds back for it names the lock in
      // the status; then the lock goes and everything converges.
      RestFacts locked = facts();
      auto faults = convergence::lock_faults(locked, expect);
      if (!locked.at_rest) faults.push_back("retried for ever: " + locked.pending_work);
      convergence::expect_no_faults(cell_.name(), faults, locked, "locked");
      service_.unlock_item(seed_.victim);
      run_to_rest();
    }
    RestFacts f = facts();
    convergence::expect_no_faults(cell_.name(), convergence::check_rest(f, expect), f, "at rest");
  }

  Cell cell_;
  convergence::Seed seed_;
  CellRun run_;
};

// Registers the cells this run takes: CI's, every cell (OVRA_ON_DEMAND_MATRIX=all) or the known
// failing ones (=known).
const bool registered =
    convergence::register_cells({.suite = "OnDemandMatrix",
                                 .env = "OVRA_ON_DEMAND_MATRIX",
                                 .applies = applies,
                                 .known_failing = kKnownFailing,
                                 .named_cases = kNamedCases},
                                [](Cell c) -> ::testing::Test* { return new OnDemandCell(c); });

}  // namespace
}  // namespace e2e
