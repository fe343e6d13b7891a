// The cells of the convergence matrices, in both sync modes: a window in which the engine does not
// look (or does), a local change and a change made on the server meanwhile to the same item or its
// folder; the tree every cell starts from, the server's change, what a cell may end with besides
// equal trees, the check while another user holds the lock, and the registration of the cells a
// run takes (CI's, every cell, or the ones known to fail).
//
// Thread safety: plain values and functions, used on the test thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "convergence_check.h"
#include "ovra_fake/fake_service.h"

namespace convergence {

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
  kEditUnread,  // files on demand: an edit of a placeholder never read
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

inline constexpr const char* kWindowNames[] = {
    "Running", "Stopped", "Paused", "SignedOut", "PutOff503", "PutOffDropped", "PutOffThenStopped"};
inline constexpr const char* kLocalNames[] = {"None",
                                              "Edit",
                                              "EditUnread",
                                              "Delete",
                                              "Rename",
                                              "RenameThenNewAtOld",
                                              "RenameOntoOld",
                                              "MoveToFolder",
                                              "FolderRename",
                                              "FolderMove",
                                              "NewFolderWithFiles"};
inline constexpr const char* kServerNames[] = {"None", "Edit",         "Delete", "Rename",
                                               "Move", "FolderRename", "Lock"};

struct Cell {
  Window window;
  Local local;
  Server server;

  std::string name() const {
    return std::string(kWindowNames[static_cast<int>(window)]) + "_" +
           kLocalNames[static_cast<int>(local)] + "_Server" +
           kServerNames[static_cast<int>(server)];
  }
  bool put_off() const {
    return window == Window::kPutOff503 || window == Window::kPutOffDropped ||
           window == Window::kPutOffThenStopped;
  }
  // Where the item is locally when the local change begins.
  std::string item_path() const { return put_off() ? "Docs/renamed.txt" : "Docs/victim.txt"; }
};

// A new local folder has no server item for the server to change (its files are new; the server
// change of "the same item" has nothing to act on).
inline bool applies_in_both_modes(const Cell& c) {
  return c.local != Local::kNewFolderWithFiles || c.server == Server::kNone;
}

// The server's items every cell starts from: Docs/victim.txt (the item of the cell), other.txt
// and keep.txt beside it, Other/x.txt.
struct Seed {
  std::string docs, other, victim;
};
inline Seed seed_server(ovra_fake::FakeService& svc) {
  Seed s;
  s.docs = svc.create_folder("Docs");
  s.other = svc.create_folder("Other");
  s.victim = svc.create_item(s.docs, "victim.txt", "victim v1");
  svc.create_item(s.docs, "other.txt", "other v1");
  svc.create_item(s.docs, "keep.txt", "keep v1");
  svc.create_item(s.other, "x.txt", "x v1");
  return s;
}

// The other user's change of the cell's item or its folder.
inline void server_change(ovra_fake::FakeService& svc, Server change, const Seed& seed) {
  switch (change) {
    case Server::kNone:
      break;
    case Server::kEdit:
      svc.update_content(seed.victim, "server edit");
      break;
    case Server::kDelete:
      svc.delete_item(seed.victim);
      break;
    case Server::kRename:
      svc.rename_item(seed.victim, "server-renamed.txt");
      break;
    case Server::kMove:
      svc.move_item(seed.victim, seed.other);
      break;
    case Server::kFolderRename:
      svc.rename_folder(seed.docs, "Docs-server");
      break;
    case Server::kLock:
      svc.lock_item(seed.victim, ovra_fake::kOtherUser, std::chrono::hours(24 * 365));
      break;
  }
}

// What a cell may end with besides equal trees, in both modes.
inline Expectation expectation(const Cell& cell) {
  Expectation e;
  if (cell.window == Window::kSignedOut) {
    // A sign-out forgets what was synced: after the sign-in a file at the item's name that
    // differs from the server's cannot be told newer or older, so it stays and the server's
    // copy comes beside it, shown as an open conflict.
    e.held.push_back({Difference::kOnlyLocal, "Docs/victim (", {Shown::kConflicts, ""}});
    e.held.push_back({Difference::kBytesDiffer, "Docs/victim.txt", {Shown::kConflicts, ""}});
  }
  if (cell.local == Local::kNewFolderWithFiles) {
    // The server refuses folders made locally: their files stay local, and the status names
    // one of them.
    e.held.push_back({Difference::kOnlyLocal, "New/", {Shown::kLastError, "/New/n"}});
    e.held.push_back({Difference::kFolderOnlyLocal, "New", {Shown::kLastError, "/New/n"}});
  }
  if (cell.window == Window::kSignedOut &&
      (cell.local == Local::kFolderRename || cell.local == Local::kFolderMove)) {
    // A sign-out forgets the account's state: after the sign-in the folder is the server's
    // again at its old place, and the renamed or moved one is a folder made locally, refused
    // like any other, its files shown.
    const std::string at = cell.local == Local::kFolderRename ? "Docs-local" : "Other/Docs";
    e.held.push_back({Difference::kOnlyLocal, at + "/", {Shown::kLastError, "/" + at + "/"}});
    e.held.push_back({Difference::kFolderOnlyLocal, at, {Shown::kLastError, "/" + at + "/"}});
  }
  if (cell.window == Window::kSignedOut && cell.server == Server::kFolderRename &&
      cell.local != Local::kFolderRename && cell.local != Local::kFolderMove) {
    // The same the other way round: the server's folder comes down under its new name, and the
    // local one under the old name, whose link to it the sign-out forgot, is a folder made
    // locally. Its files are the user's (an edit among them) and stay, refused and shown.
    e.held.push_back({Difference::kOnlyLocal, "Docs/", {Shown::kLastError, "/Docs/"}});
    e.held.push_back({Difference::kFolderOnlyLocal, "Docs", {Shown::kLastError, "/Docs/"}});
  }
  return e;
}

inline constexpr const char* kLockedText = "von einem anderen Nutzer bearbeitet";

// While the other user holds the lock, what the engine holds back for it names the lock in the
// status; differences the cell holds for another reason and shows as such are not the lock's.
inline std::vector<std::string> lock_faults(const RestFacts& locked, const Expectation& expect) {
  std::vector<std::string> faults;
  bool for_the_lock = false;
  for (const Difference& d : differences(locked.local, locked.server)) {
    bool held = false;
    for (const auto& h : expect.held) {
      held |= h.kind == d.kind && d.path.find(h.path_part) != std::string::npos &&
              shown_as(h.shown, locked.status, d, locked.local);
    }
    for_the_lock |= !held;
  }
  if (for_the_lock && !(locked.status.last_error &&
                        locked.status.last_error->find(kLockedText) != std::string::npos)) {
    faults.push_back("a difference held for the lock is not shown");
  }
  return faults;
}

// What a cell's run keeps for its check: the user's saves that stand, whether it came to rest, and
// from a sign-out on, the items' DELETE requests there were then (none may follow because of it;
// an upload session given up or a lock let go deletes nothing of the user's).
inline size_t item_deletes(const ovra_fake::FakeService& svc) {
  return svc.requests("DELETE", "api/v2/files/items/*").size();
}

struct CellRun {
  std::vector<std::string> live_saves;
  bool at_rest = false;
  std::optional<size_t> deletes_before;

  void watch_deletes(const ovra_fake::FakeService& svc) { deletes_before = item_deletes(svc); }
  RestFacts facts(Tree local, const ovra_fake::FakeService& svc,
                  const ovra_sync::EngineStatus& status) const {
    RestFacts f;
    f.local = std::move(local);
    f.server = server_tree(svc);
    f.status = status;
    f.live_saves = live_saves;
    f.at_rest = at_rest;
    if (!at_rest) f.pending_work = std::to_string(status.pending_jobs) + " jobs";
    if (deletes_before) f.deletes_sent_in_window = item_deletes(svc) - *deletes_before;
    return f;
  }
};

inline void expect_no_faults(const std::string& cell, const std::vector<std::string>& faults,
                             const RestFacts& f, const char* phase) {
  std::string report;
  for (const auto& fault : faults) report += "\n  " + fault;
  EXPECT_TRUE(faults.empty()) << cell << " (" << phase << "):" << report
                              << "\n  last_error: " << f.status.last_error.value_or("none");
}

// A matrix: the cells of its mode, those known to fail, the named cases CI runs besides one cell
// per window and local change, and the windows CI leaves to the whole-matrix run.
struct Matrix {
  const char* suite;
  const char* env;  // "all": every cell; "known": the cells known to fail; unset: CI's
  std::function<bool(const Cell&)> applies;
  const std::set<std::string>& known_failing;
  const std::set<std::string>& named_cases;
  std::set<Window> not_in_ci = {};

  // One cell per window and local change: the first server change whose cell applies and is not
  // known to fail; and the named cases.
  bool ci_cell(const Cell& c) const {
    if (not_in_ci.contains(c.window)) return false;
    if (named_cases.contains(c.name())) return true;
    for (int s = 0; s <= static_cast<int>(Server::kLock); ++s) {
      const Cell first{c.window, c.local, static_cast<Server>(s)};
      if (applies(first) && !known_failing.contains(first.name())) return first.name() == c.name();
    }
    return false;
  }
};

// Registers the cells this run takes, each made by `make`.
inline bool register_cells(const Matrix& m, const std::function<::testing::Test*(Cell)>& make) {
  const char* env = std::getenv(m.env);
  const std::string mode = env ? env : "";
  for (int w = 0; w <= static_cast<int>(Window::kPutOffThenStopped); ++w) {
    for (int l = 0; l <= static_cast<int>(Local::kNewFolderWithFiles); ++l) {
      for (int s = 0; s <= static_cast<int>(Server::kLock); ++s) {
        const Cell c{static_cast<Window>(w), static_cast<Local>(l), static_cast<Server>(s)};
        if (!m.applies(c)) continue;
        const bool known = m.known_failing.contains(c.name());
        const bool take =
            mode == "all" || (mode == "known" && known) || (mode.empty() && m.ci_cell(c) && !known);
        if (!take) continue;
        ::testing::RegisterTest(m.suite, c.name().c_str(), nullptr, nullptr, __FILE__, __LINE__,
                                [make, c]() -> ::testing::Test* { return make(c); });
      }
    }
  }
  return true;
}

}  // namespace convergence
