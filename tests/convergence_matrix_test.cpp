// The convergence matrix: every window in which the engine does not look (stopped, paused, signed
// out, a rename put off) or does (running), times a local change, times a change made on the
// server meanwhile to the same item or its folder, each run to rest and checked as a whole
// (convergence_check.h). Mirror mode.
//
// CI runs the cells of `ci_cell` (one per window and local change, and the named cases); the whole
// matrix runs with OVRA_CONVERGENCE_MATRIX=all, and the cells known to fail alone with
// OVRA_CONVERGENCE_MATRIX=known.
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "convergence_cells.h"
#include "convergence_check.h"
#include "convergence_fixture.h"

namespace convergence {
namespace {

// Mirror mode has no placeholders: every file was downloaded.
bool applies(const Cell& c) { return applies_in_both_modes(c) && c.local != Local::kEditUnread; }

// Cells known to fail that nobody mends yet (none at present). They never run in CI; the
// whole-matrix run runs and reports them. Each line: the cell and the first thing its check finds
// (with how many more).
const std::set<std::string>& known_failing() {
  static const std::set<std::string> cells = {};
  return cells;
}

// The named cases CI runs (once off the known list) besides one cell per window and local change.
const std::set<std::string>& named_cases() {
  static const std::set<std::string> cells = {
      "SignedOut_NewFolderWithFiles_ServerNone",  // refused uploads shown after a sign-in
      "Stopped_Edit_ServerDelete",                // a save where the item went while stopped
      "Stopped_Delete_ServerNone",                // a local delete made while stopped
      "PutOffThenStopped_None_ServerRename",    // a put-off rename, then a stop and a server rename
      "PutOffThenStopped_None_ServerDelete",    // ... and a server delete
      "Paused_FolderMove_ServerNone",           // a folder move while paused
      "Running_MoveToFolder_ServerLock",        // the move of a file another user locks
      "Stopped_Edit_ServerRename",              // a save whose file a server rename moves
      "Running_Edit_ServerLock",                // a save held back by a lock goes when it goes
      "PutOff503_Edit_ServerLock",              // ... and one a refused rename brings back
      "Paused_Delete_ServerLock",               // a delete held back by a lock is shown
      "PutOffThenStopped_Rename_ServerRename",  // a put-off rename meets a server rename
      "Running_RenameOntoOld_ServerLock",       // another file renamed onto a locked item's name
      "PutOff503_RenameOntoOld_ServerLock",     // ... while its put-off rename waits
      "PutOffDropped_RenameOntoOld_ServerLock",       // ... whose lost answer hid that it went
      "PutOffDropped_RenameThenNewAtOld_ServerLock",  // ... and a new file at its old name
      "PutOff503_Edit_ServerFolderRename",            // a server folder rename while an edit waits
      "PutOffThenStopped_Edit_ServerFolderRename",    // ... and a stop with the rename waiting
      "SignedOut_Edit_ServerFolderRename",  // the old folder after a sign-in: refused and shown
      "Running_Delete_ServerFolderRename",  // a delete the watcher saw before the folder moved
  };
  return cells;
}

class ConvergenceCell : public ConvergenceFixture {
 public:
  explicit ConvergenceCell(Cell cell) : cell_(cell) {}

  void TestBody() override {
    ASSERT_NO_FATAL_FAILURE(seed_tree());
    ASSERT_NO_FATAL_FAILURE(run_window());
    ASSERT_NO_FATAL_FAILURE(check());
  }

 private:
  void seed_tree() {
    seed_ = seed_server(service_);
    ASSERT_NO_FATAL_FAILURE(start_engine());
    ASSERT_NO_FATAL_FAILURE(rest());
    ASSERT_EQ(local_tree(sync_root()), server_tree(service_)) << "the first sync did not converge";
  }

  // At rest, or retried for ever (see `ConvergenceFixture::run_to_rest`).
  void rest() { run_.at_rest = ConvergenceFixture::run_to_rest(); }

  // The bytes of a save of the user's; each is unique.
  std::string save(const std::string& what) {
    std::string bytes = what + " of " + cell_.name();
    run_.live_saves.push_back(bytes);
    return bytes;
  }
  void write(const fs::path& rel, const std::string& bytes, bool is_new) {
    e2e::write_file(sync_root() / rel, bytes);
    if (is_new) {
      saw_create(rel);
    } else {
      saw_modify(rel);
    }
  }
  void rename(const fs::path& from, const fs::path& to) {
    fs::create_directories((sync_root() / to).parent_path());
    fs::rename(sync_root() / from, sync_root() / to);
    saw_rename(from, to);
  }

  void local_change() {
    const fs::path at = cell_.item_path();
    switch (cell_.local) {
      case Local::kNone:
        break;
      case Local::kEdit:
        write(at, save("local edit"), false);
        break;
      case Local::kEditUnread:  // no placeholders here
        break;
      case Local::kDelete:
        fs::remove(sync_root() / at);
        saw_remove(at);
        break;
      case Local::kRename:
        rename(at, "Docs/renamed2.txt");
        break;
      case Local::kRenameThenNewAtOld:
        if (!cell_.put_off()) rename(at, "Docs/renamed.txt");
        write("Docs/victim.txt", save("new file at the old name"), true);
        break;
      case Local::kRenameOntoOld:
        if (!cell_.put_off()) rename(at, "Docs/renamed.txt");
        rename("Docs/other.txt", "Docs/victim.txt");
        break;
      case Local::kMoveToFolder:
        rename(at, fs::path("Other") / at.filename());
        break;
      case Local::kFolderRename:
        rename("Docs", "Docs-local");
        break;
      case Local::kFolderMove:
        rename("Docs", "Other/Docs");
        break;
      case Local::kNewFolderWithFiles:
        fs::create_directories(sync_root() / "New");
        saw_create("New");
        write("New/n1.txt", save("new folder file 1"), true);
        write("New/n2.txt", save("new folder file 2"), true);
        break;
    }
  }

  void server_change() { convergence::server_change(service_, cell_.server, seed_); }

  // The rename of the item that the server puts off.
  void put_off_rename() {
    if (cell_.window == Window::kPutOffDropped) {
      // The server renames, the answer is lost.
      service_.inject({"PATCH", "api/v2/files/items/" + seed_.victim, 1,
                       ovra_fake::Fault{.cut_body_after = std::size_t{0}}});
    } else {
      service_.inject(
          {"PATCH", "api/v2/files/items/" + seed_.victim, 0, ovra_fake::Fault{.status = 503}});
    }
    rename("Docs/victim.txt", "Docs/renamed.txt");
    step(1s);  // the watcher's event: the rename is sent and refused
    ASSERT_FALSE(service_.requests("PATCH", "api/v2/files/items/" + seed_.victim).empty());
  }

  void run_window() {
    switch (cell_.window) {
      case Window::kRunning:
        local_change();
        server_change();
        break;
      case Window::kStopped:
        stop_engine();
        local_change();
        server_change();
        ASSERT_NO_FATAL_FAILURE(start_engine());
        break;
      case Window::kPaused:
        pause();
        local_change();
        server_change();
        step();
        step();
        resume();
        break;
      case Window::kSignedOut:
        ASSERT_NO_FATAL_FAILURE(sign_out());
        local_change();
        server_change();
        run_.watch_deletes(service_);
        ASSERT_NO_FATAL_FAILURE(sign_in());
        break;
      case Window::kPutOff503:
      case Window::kPutOffDropped:
        ASSERT_NO_FATAL_FAILURE(put_off_rename());
        local_change();
        server_change();
        step(1s);
        service_.clear_faults();
        break;
      case Window::kPutOffThenStopped:
        ASSERT_NO_FATAL_FAILURE(put_off_rename());
        stop_engine();
        local_change();
        server_change();
        service_.clear_faults();
        ASSERT_NO_FATAL_FAILURE(start_engine());
        break;
    }
    rest();
  }

  RestFacts facts() { return run_.facts(local_tree(sync_root()), service_, engine_status()); }

  void check() {
    if (cell_.server == Server::kLock) {
      // While the other user holds the lock, what the engine holds back for it names the file
      // and the lock in the status; then the lock goes and everything converges.
      RestFacts locked = facts();
      expect_no_faults(cell_.name(), lock_faults(locked, expectation(cell_)), locked, "locked");
      service_.unlock_item(seed_.victim);
      rest();
    }
    RestFacts f = facts();
    expect_no_faults(cell_.name(), check_rest(f, expectation(cell_)), f, "at rest");
  }

  Cell cell_;
  Seed seed_;
  CellRun run_;
};

// Registers the cells this run takes: CI's, every cell (OVRA_CONVERGENCE_MATRIX=all) or the
// known failing ones (=known).
const bool registered =
    register_cells({.suite = "ConvergenceMatrix",
                    .env = "OVRA_CONVERGENCE_MATRIX",
                    .applies = applies,
                    .known_failing = known_failing(),
                    .named_cases = named_cases()},
                   [](Cell c) -> ::testing::Test* { return new ConvergenceCell(c); });

}  // namespace
}  // namespace convergence
