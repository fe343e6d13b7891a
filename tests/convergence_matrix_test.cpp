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

#include "convergence_check.h"
#include "convergence_fixture.h"

namespace convergence {
namespace {

enum class Window {
  kRunning,
  kStopped,
  kPaused,
  kSignedOut,
  kPutOff503,
  kPutOffDropped,
  kPutOffThenStopped
};
enum class Local {
  kNone,
  kEdit,
  kDelete,
  kRename,
  kRenameThenNewAtOld,
  kRenameOntoOld,
  kMoveToFolder,
  kFolderRename,
  kFolderMove,
  kNewFolderWithFiles
};
enum class Server { kNone, kEdit, kDelete, kRename, kMove, kFolderRename, kLock };

constexpr const char* kWindowNames[] = {
    "Running", "Stopped", "Paused", "SignedOut", "PutOff503", "PutOffDropped", "PutOffThenStopped"};
constexpr const char* kLocalNames[] = {
    "None",          "Edit",         "Delete",       "Rename",     "RenameThenNewAtOld",
    "RenameOntoOld", "MoveToFolder", "FolderRename", "FolderMove", "NewFolderWithFiles"};
constexpr const char* kServerNames[] = {"None", "Edit",         "Delete", "Rename",
                                        "Move", "FolderRename", "Lock"};

struct Cell {
  Window window;
  Local local;
  Server server;

  std::string name() const {
    std::string n = std::string(kWindowNames[static_cast<int>(window)]) + "_" +
                    kLocalNames[static_cast<int>(local)] + "_Server" +
                    kServerNames[static_cast<int>(server)];
    return n;
  }
  bool put_off() const {
    return window == Window::kPutOff503 || window == Window::kPutOffDropped ||
           window == Window::kPutOffThenStopped;
  }
};

// Cells that cannot apply: a new local folder has no server item for the server to change (its
// files are new; the server change of "the same item" has nothing to act on).
bool applies(const Cell& c) {
  if (c.local == Local::kNewFolderWithFiles && c.server != Server::kNone) return false;
  return true;
}

// Cells known to fail that nobody mends yet. They never run in CI; the whole-matrix run runs and
// reports them. Each line: the cell and the first thing its check finds (with how many more).
// Families: a local delete made while stopped meets a rename or move made on the server;
// an upload or delete whose item the server deleted or locked meanwhile is retried for ever or
// leaves the file only local; an edit, delete or folder change of a locked item is not shown;
// a sign-out's edit is kept beside without the status saying so; a put-off rename meets a new
// file or another file's rename at its old name.
const std::set<std::string>& known_failing() {
  static const std::set<std::string> cells = {
      // Running
      // Stopped
      "SignedOut_Delete_ServerFolderRename",              // only local: Docs/keep.txt (+2)
      "SignedOut_Edit_ServerFolderRename",                // only local: Docs/keep.txt (+3)
      "SignedOut_MoveToFolder_ServerFolderRename",        // only local: Docs/keep.txt (+2)
      "SignedOut_None_ServerFolderRename",                // only local: Docs/keep.txt (+3)
      "SignedOut_RenameOntoOld_ServerFolderRename",       // only local: Docs/keep.txt (+3)
      "SignedOut_RenameThenNewAtOld_ServerFolderRename",  // only local: Docs/keep.txt (+4)
      "SignedOut_Rename_ServerFolderRename",              // only local: Docs/keep.txt (+3)
      // PutOff503
      "PutOff503_Edit_ServerFolderRename",  // only local: Docs/keep.txt (+7)
      // PutOffDropped
      "PutOffDropped_Edit_ServerFolderRename",  // only local: Docs/keep.txt (+7)
      // PutOffThenStopped
      "PutOffThenStopped_Delete_ServerFolderRename",              // only local: Docs/keep.txt (+6)
      "PutOffThenStopped_Edit_ServerFolderRename",                // only local: Docs/keep.txt (+7)
      "PutOffThenStopped_MoveToFolder_ServerFolderRename",        // only local: Docs/keep.txt (+7)
      "PutOffThenStopped_None_ServerFolderRename",                // only local: Docs/keep.txt (+7)
      "PutOffThenStopped_RenameOntoOld_ServerFolderRename",       // only local: Docs/keep.txt (+8)
      "PutOffThenStopped_RenameThenNewAtOld_ServerFolderRename",  // only local: Docs/keep.txt (+9)
      "PutOffThenStopped_Rename_ServerFolderRename",              // only local: Docs/keep.txt (+7)
  };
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
  };
  return cells;
}

std::string cell_name(Window w, Local l, Server s) { return Cell{w, l, s}.name(); }

// One cell per window and local change: the first server change whose cell is not known to fail;
// and the named cases.
bool ci_cell(const Cell& c) {
  if (named_cases().contains(c.name())) return true;
  for (int s = 0; s <= static_cast<int>(Server::kLock); ++s) {
    const std::string n = cell_name(c.window, c.local, static_cast<Server>(s));
    if (!known_failing().contains(n)) return n == c.name();
  }
  return false;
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
    docs_ = service_.create_folder("Docs");
    other_ = service_.create_folder("Other");
    victim_ = service_.create_item(docs_, "victim.txt", "victim v1");
    other_file_ = service_.create_item(docs_, "other.txt", "other v1");
    service_.create_item(docs_, "keep.txt", "keep v1");
    service_.create_item(other_, "x.txt", "x v1");
    ASSERT_NO_FATAL_FAILURE(start_engine());
    ASSERT_NO_FATAL_FAILURE(run_to_rest());
    ASSERT_EQ(local_tree(sync_root()), server_tree(service_)) << "the first sync did not converge";
  }

  // Steps until two steps in a row change nothing (no changing request, the same local tree,
  // no pending job): two hours a step at first, then a day, so that every retry comes due and a
  // job the runner gives up on is given up; still going after `kMaxSteps`: retried for ever.
  void run_to_rest() {
    constexpr int kMaxSteps = 40;
    int quiet = 0;
    for (int i = 0; i < kMaxSteps && quiet < 2; ++i) {
      const size_t requests = changing_requests();
      const Tree before = local_tree(sync_root());
      step(i < 6 ? std::chrono::hours(2) : std::chrono::hours(24));
      const bool still = changing_requests() == requests && local_tree(sync_root()) == before &&
                         engine_status().pending_jobs == 0;
      quiet = still ? quiet + 1 : 0;
    }
    at_rest_ = quiet >= 2;
  }

  // The bytes of a save of the user's; each is unique.
  std::string save(const std::string& what) {
    std::string bytes = what + " of " + cell_.name();
    live_saves_.push_back(bytes);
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

  // Where the item is locally when the local change begins.
  fs::path item_path() const { return cell_.put_off() ? "Docs/renamed.txt" : "Docs/victim.txt"; }

  void local_change() {
    const fs::path at = item_path();
    switch (cell_.local) {
      case Local::kNone:
        break;
      case Local::kEdit:
        write(at, save("local edit"), false);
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

  void server_change() {
    switch (cell_.server) {
      case Server::kNone:
        break;
      case Server::kEdit:
        service_.update_content(victim_, "server edit");
        break;
      case Server::kDelete:
        service_.delete_item(victim_);
        break;
      case Server::kRename:
        service_.rename_item(victim_, "server-renamed.txt");
        break;
      case Server::kMove:
        service_.move_item(victim_, other_);
        break;
      case Server::kFolderRename:
        service_.rename_folder(docs_, "Docs-server");
        break;
      case Server::kLock:
        service_.lock_item(victim_, ovra_fake::kOtherUser, std::chrono::hours(24 * 365));
        break;
    }
  }

  // The rename of the item that the server puts off.
  void put_off_rename() {
    if (cell_.window == Window::kPutOffDropped) {
      // The server renames, the answer is lost.
      service_.inject({"PATCH", "api/v2/files/items/" + victim_, 1,
                       ovra_fake::Fault{.cut_body_after = std::size_t{0}}});
    } else {
      service_.inject(
          {"PATCH", "api/v2/files/items/" + victim_, 0, ovra_fake::Fault{.status = 503}});
    }
    rename("Docs/victim.txt", "Docs/renamed.txt");
    step(1s);  // the watcher's event: the rename is sent and refused
    ASSERT_FALSE(service_.requests("PATCH", "api/v2/files/items/" + victim_).empty());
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
        deletes_before_ = service_.requests("DELETE", "**").size();
        watch_deletes_ = true;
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
    run_to_rest();
  }

  Expectation expectation() const {
    Expectation e;
    if (cell_.window == Window::kSignedOut) {
      // A sign-out forgets what was synced: after the sign-in a file at the item's name that
      // differs from the server's cannot be told newer or older, so it stays and the server's
      // copy comes beside it, shown as an open conflict.
      e.held.push_back({Difference::kOnlyLocal, "Docs/victim (", {Shown::kConflicts, ""}});
      e.held.push_back({Difference::kBytesDiffer, "Docs/victim.txt", {Shown::kConflicts, ""}});
    }
    if (cell_.local == Local::kNewFolderWithFiles) {
      // The server refuses folders made locally: their files stay local, and the status names
      // one of them.
      e.held.push_back({Difference::kOnlyLocal, "New/", {Shown::kLastError, "/New/n"}});
      e.held.push_back({Difference::kFolderOnlyLocal, "New", {Shown::kLastError, "/New/n"}});
    }
    if (cell_.window == Window::kSignedOut &&
        (cell_.local == Local::kFolderRename || cell_.local == Local::kFolderMove)) {
      // A sign-out forgets the account's state: after the sign-in the folder is the server's
      // again at its old place, and the renamed or moved one is a folder made locally, refused
      // like any other, its files shown.
      const std::string at = cell_.local == Local::kFolderRename ? "Docs-local" : "Other/Docs";
      e.held.push_back({Difference::kOnlyLocal, at + "/", {Shown::kLastError, "/" + at + "/"}});
      e.held.push_back({Difference::kFolderOnlyLocal, at, {Shown::kLastError, "/" + at + "/"}});
    }
    return e;
  }

  RestFacts facts() {
    RestFacts f;
    f.local = local_tree(sync_root());
    f.server = server_tree(service_);
    f.status = engine_status();
    f.live_saves = live_saves_;
    f.at_rest = at_rest_;
    if (!at_rest_) f.pending_work = std::to_string(f.status.pending_jobs) + " jobs";
    if (watch_deletes_) {
      f.deletes_sent_in_window = service_.requests("DELETE", "**").size() - deletes_before_;
    }
    return f;
  }

  void expect_no_faults(const std::vector<std::string>& faults, const RestFacts& f,
                        const char* phase) {
    std::string report;
    for (const auto& fault : faults) report += "\n  " + fault;
    EXPECT_TRUE(faults.empty()) << cell_.name() << " (" << phase << "):" << report
                                << "\n  last_error: " << f.status.last_error.value_or("none");
  }

  void check() {
    if (cell_.server == Server::kLock) {
      // While the other user holds the lock, what the engine holds back for it names the file
      // and the lock in the status; then the lock goes and everything converges.
      RestFacts locked = facts();
      std::vector<std::string> faults;
      // Differences the cell holds for another reason and shows as such are not the lock's.
      std::vector<Difference> for_the_lock;
      for (const Difference& d : differences(locked.local, locked.server)) {
        bool held = false;
        for (const auto& h : expectation().held) {
          held |= h.kind == d.kind && d.path.find(h.path_part) != std::string::npos &&
                  shown_as(h.shown, locked.status, d, locked.local);
        }
        if (!held) for_the_lock.push_back(d);
      }
      if (!for_the_lock.empty() &&
          !(locked.status.last_error &&
            locked.status.last_error->find(kLockedText) != std::string::npos)) {
        faults.push_back("a difference held for the lock is not shown");
      }
      expect_no_faults(faults, locked, "locked");
      service_.unlock_item(victim_);
      run_to_rest();
    }
    RestFacts f = facts();
    expect_no_faults(check_rest(f, expectation()), f, "at rest");
  }

  static constexpr const char* kLockedText = "von einem anderen Nutzer bearbeitet";

  Cell cell_;
  std::string docs_, other_, victim_, other_file_;
  std::vector<std::string> live_saves_;
  bool at_rest_ = false;
  bool watch_deletes_ = false;
  size_t deletes_before_ = 0;
};

std::vector<Cell> all_cells() {
  std::vector<Cell> cells;
  for (int w = 0; w <= static_cast<int>(Window::kPutOffThenStopped); ++w) {
    for (int l = 0; l <= static_cast<int>(Local::kNewFolderWithFiles); ++l) {
      for (int s = 0; s <= static_cast<int>(Server::kLock); ++s) {
        Cell c{static_cast<Window>(w), static_cast<Local>(l), static_cast<Server>(s)};
        if (applies(c)) cells.push_back(c);
      }
    }
  }
  return cells;
}

// Registers the cells this run takes: CI's, every cell (OVRA_CONVERGENCE_MATRIX=all) or the
// known failing ones (=known).
const bool registered = [] {
  const char* env = std::getenv("OVRA_CONVERGENCE_MATRIX");
  const std::string mode = env ? env : "";
  for (const Cell& c : all_cells()) {
    const bool known = known_failing().contains(c.name());
    bool take =
        mode == "all" || (mode == "known" && known) || (mode.empty() && ci_cell(c) && !known);
    if (!take) continue;
    ::testing::RegisterTest("ConvergenceMatrix", c.name().c_str(), nullptr, nullptr, __FILE__,
                            __LINE__, [c]() -> ::testing::Test* { return new ConvergenceCell(c); });
  }
  return true;
}();

}  // namespace
}  // namespace convergence
