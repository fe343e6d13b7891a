// What every convergence run checks once the engine is at rest: the local tree against the
// server's, the user's saves, duplicates, the engine's hidden names and what the status shows.
//
// Thread safety: plain functions over snapshots taken on the test thread.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "ovra_fake/fake_service.h"
#include "ovra_sync/status.h"

namespace convergence {

namespace fs = std::filesystem;

// A tree of files by path relative to its root ("Docs/a.txt"), with their bytes, and its folders.
struct Tree {
  std::map<std::string, std::string> files;
  std::set<std::string> folders;
  bool operator==(const Tree&) const = default;
};

inline Tree local_tree(const fs::path& root) {
  Tree t;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (it->is_directory()) {
      t.folders.insert(rel);
    } else {
      t.files[rel] = e2e::read_file(it->path()).value_or("<unreadable>");
    }
  }
  return t;
}

inline std::optional<std::string> server_folder_path(const ovra_fake::FakeService& svc,
                                                     const std::string& ulid) {
  std::string path;
  std::optional<std::string> at = ulid;
  for (int depth = 0; at && depth < 64; ++depth) {
    auto f = svc.folder(*at);
    if (!f) return std::nullopt;
    path = path.empty() ? f->name : f->name + "/" + path;
    at = f->parent_ulid;
  }
  return path;
}

inline Tree server_tree(const ovra_fake::FakeService& svc) {
  Tree t;
  for (const auto& f : svc.folders()) {
    if (auto p = server_folder_path(svc, f.ulid)) t.folders.insert(*p);
  }
  for (const auto& item : svc.items()) {
    auto dir = item.folder_ulid.empty() ? std::optional<std::string>("")
                                        : server_folder_path(svc, item.folder_ulid);
    const std::string path = (dir && !dir->empty() ? *dir + "/" : "") + item.name;
    const std::string key = t.files.contains(path) ? path + " <twice>" : path;
    t.files[key] = svc.content(item.ulid).value_or("<no content>");
  }
  return t;
}

// One way the two trees differ.
struct Difference {
  enum Kind { kOnlyLocal, kOnlyServer, kBytesDiffer, kFolderOnlyLocal, kFolderOnlyServer };
  Kind kind;
  std::string path;
};

inline std::string to_string(const Difference& d) {
  static constexpr const char* kNames[] = {"only local", "only on the server", "bytes differ",
                                           "folder only local", "folder only on the server"};
  return std::string(kNames[d.kind]) + ": " + d.path;
}

inline std::vector<Difference> differences(const Tree& local, const Tree& server) {
  std::vector<Difference> out;
  for (const auto& [path, bytes] : local.files) {
    auto it = server.files.find(path);
    if (it == server.files.end()) {
      out.push_back({Difference::kOnlyLocal, path});
    } else if (it->second != bytes) {
      out.push_back({Difference::kBytesDiffer, path});
    }
  }
  for (const auto& [path, bytes] : server.files) {
    if (!local.files.contains(path)) out.push_back({Difference::kOnlyServer, path});
  }
  for (const auto& f : local.folders) {
    if (!server.folders.contains(f)) out.push_back({Difference::kFolderOnlyLocal, f});
  }
  for (const auto& f : server.folders) {
    if (!local.folders.contains(f)) out.push_back({Difference::kFolderOnlyServer, f});
  }
  return out;
}

// A name the engine gives a conflict copy: "name (ABC123).ext".
inline bool is_conflict_copy(const std::string& path) {
  static const std::regex kConflict(R"( \([0-9A-Za-z]{6}\)(\.[^/]*)?$)");
  return std::regex_search(fs::path(path).filename().string(), kConflict);
}

// A conflict copy of `path` ("Docs/a (ABC123).txt" for "Docs/a.txt") is in the tree.
inline bool has_conflict_copy(const Tree& t, const std::string& path) {
  const fs::path p(path);
  const std::string stem = (p.parent_path() / p.stem()).generic_string() + " (";
  const std::string ext = p.extension().string();
  for (const auto& [other, bytes] : t.files) {
    if (other.starts_with(stem) && other.ends_with(ext) && is_conflict_copy(other) &&
        other.size() == stem.size() + 7 + ext.size()) {
      return true;
    }
  }
  return false;
}

// Where a difference that is held on purpose must be shown, and with which text.
struct Shown {
  enum Field { kLastError, kCurrentTransfer, kConflicts };
  Field field = kLastError;
  // Found in the field. kConflicts: an open conflict, and the path is a conflict copy's, or one
  // with its conflict copy beside it.
  std::string text;
};

// What a run may end with besides equal trees.
struct Expectation {
  // A difference at a path containing `path_part` is held on purpose when it is shown as said.
  struct Held {
    Difference::Kind kind;
    std::string path_part;
    Shown shown;
  };
  std::vector<Held> held;
};

// The facts a run ends with.
struct RestFacts {
  Tree local;
  Tree server;
  ovra_sync::EngineStatus status;
  // The bytes of every save of the user that no later save or delete of the user replaced.
  std::vector<std::string> live_saves;
  bool at_rest = true;  // false: work was still going on after the last step allowed
  std::string pending_work;
  size_t deletes_sent_in_window = 0;  // DELETE requests where none may go (a sign-out)
};

inline bool shown_as(const Shown& shown, const ovra_sync::EngineStatus& s, const Difference& d,
                     const Tree& local) {
  switch (shown.field) {
    case Shown::kLastError:
      return s.last_error && s.last_error->find(shown.text) != std::string::npos;
    case Shown::kCurrentTransfer:
      return s.current_transfer && s.current_transfer->name.find(shown.text) != std::string::npos;
    case Shown::kConflicts:
      return s.open_conflicts > 0 && (is_conflict_copy(d.path) || has_conflict_copy(local, d.path));
  }
  return false;
}

// Every fault found, one line each; empty when the run converged as expected.
inline std::vector<std::string> check_rest(const RestFacts& f, const Expectation& expect) {
  std::vector<std::string> faults;
  if (!f.at_rest) faults.push_back("retried for ever: " + f.pending_work);
  if (f.status.pending_jobs != 0) {
    faults.push_back("pending jobs at rest: " + std::to_string(f.status.pending_jobs));
  }
  for (const Difference& d : differences(f.local, f.server)) {
    bool held = false;
    for (const auto& h : expect.held) {
      if (h.kind == d.kind && d.path.find(h.path_part) != std::string::npos) {
        held = true;
        if (!shown_as(h.shown, f.status, d, f.local)) {
          faults.push_back(to_string(d) + " held but not shown (last_error: " +
                           f.status.last_error.value_or("none") + ")");
        }
      }
    }
    if (!held) faults.push_back(to_string(d));
  }
  for (const auto& [path, bytes] : f.server.files) {
    if (path.ends_with(" <twice>")) faults.push_back("two server items at " + path);
  }
  // Saves: each on the server or kept beside locally; never on two server items.
  for (const std::string& save : f.live_saves) {
    int on_server = 0;
    for (const auto& [path, bytes] : f.server.files) on_server += bytes == save ? 1 : 0;
    bool kept = false;
    for (const auto& [path, bytes] : f.local.files) kept |= bytes == save;
    if (on_server == 0 && !kept) faults.push_back("a save was lost: \"" + save + "\"");
    if (on_server > 1) faults.push_back("a save is on " + std::to_string(on_server) + " items");
  }
  for (const Tree* t : {&f.local, &f.server}) {
    const char* side = t == &f.local ? "local" : "server";
    for (const auto& [path, bytes] : t->files) {
      if (path.find(".ovra.") != std::string::npos) {
        faults.push_back(std::string("hidden name on the ") + side + ": " + path);
      }
    }
    for (const auto& path : t->folders) {
      if (path.find(".ovra.") != std::string::npos) {
        faults.push_back(std::string("hidden name on the ") + side + ": " + path);
      }
    }
  }
  if (f.deletes_sent_in_window > 0) {
    faults.push_back(std::to_string(f.deletes_sent_in_window) + " DELETE sent for a sign-out");
  }
  return faults;
}

}  // namespace convergence
