// What the files-on-demand runs through the mount share: another program's system calls, each
// from a process of its own; the server's files by path; the local files looked at without
// hydrating any; and the wait for both trees to be the same with nothing left to do.
//
// The runtime runs on real time (the mount and the watcher cannot be stepped); every wait is for a
// state, with a generous guard, while the test clock runs faster than real time.
//
// Thread safety: as OnDemandE2eTest; the child helpers make system calls only in the child.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/accounts/runtimes.h"
#include "app/cloud_files/windows_cfapi.h"
#include "convergence_check.h"
#include "e2e_on_demand_fixture.h"
#include "platform/placeholder.h"

namespace e2e {

// Runs `work` in a process of its own, as another program does; true when it succeeded (exit
// status 0). `work` makes system calls only: another thread may have held an allocator lock at
// the fork, which the child would wait for for ever.
template <class Work>
bool as_another_program(Work work) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) _exit(work() ? 0 : 1);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Opens `path` with O_WRONLY and `flags` (mode 0644 when made) and writes all of `bytes`; true
// when all of it went in and the close succeeded. System calls only.
inline bool write_with(const char* path, int flags, std::string_view bytes) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC | flags, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && ok;
}

// Reads the whole file and drops what it read; true when every read succeeded. System calls only.
inline bool read_through(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
  }
  return ::close(fd) == 0 && n == 0;
}

// `as_owner`: with nothing mounted, the file is opened as its owner does (open_as_owner).
inline bool write_in_child(const fs::path& path, const std::string& bytes, int flags,
                           bool as_owner = false) {
  const std::string p = path.string();
  return as_another_program([&] {
    if (!as_owner || (flags & O_CREAT) != 0) return write_with(p.c_str(), flags, bytes);
    const int fd = open_as_owner(path, O_WRONLY | flags);
    if (fd < 0) return false;
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && ok;
  });
}

inline bool read_in_child(const fs::path& path) {
  const std::string p = path.string();
  return as_another_program([&] { return read_through(p.c_str()); });
}

inline bool rename_in_child(const fs::path& from, const fs::path& to) {
  const std::string f = from.string();
  const std::string t = to.string();
  return as_another_program([&] { return ::rename(f.c_str(), t.c_str()) == 0; });
}

inline bool unlink_in_child(const fs::path& path) {
  const std::string p = path.string();
  return as_another_program([&] { return ::unlink(p.c_str()) == 0; });
}

class OnDemandRunTest : public OnDemandE2eTest {
 protected:
  // Opens the runtime as the application does, waits for it to run and mounts the sync root.
  void open_on_demand(std::chrono::milliseconds debounce = 100ms) {
    auto o = on_demand_options();
    o.debounce = debounce;
    ASSERT_NO_FATAL_FAILURE(open_runtime(o));
    connect();
  }

  // Waits for `cond` while the test clock runs `per_look` ahead at each look (every ten
  // milliseconds or so: a hundred times faster than real time by default), so that the guard's
  // start-up grace and its hold of deletes pass, and job retries come due. No nudge: the delete
  // pass runs only at the loop's deadline (a poll a second). Generous guard.
  bool rest_until(const std::function<bool()>& cond, std::chrono::seconds per_look = 1s,
                  std::chrono::seconds limit = 120s) {
    return eventually(
        [&] {
          clock_.advance(per_look);
          return cond();
        },
        false, limit);
  }

  // The server's items by path.
  struct ServerFile {
    std::string ulid;
    int64_t version = 0;
    std::string bytes;
  };
  std::map<std::string, ServerFile> server_files() {
    std::map<std::string, ServerFile> out;
    for (const auto& item : service_.items()) {
      auto dir = convergence::server_folder_path(service_, item.folder_ulid);
      if (!dir) continue;
      out[*dir + "/" + item.name] = {item.ulid, item.version_number,
                                     service_.content(item.ulid).value_or("")};
    }
    return out;
  }

  // The local files by path, looked at without reading them.
  std::vector<std::string> local_paths() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(sync_root(), ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      std::error_code type_ec;
      if (it->is_regular_file(type_ec)) {
        out.push_back(it->path().lexically_relative(sync_root()).generic_string());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Whether the local file holds `want`'s bytes: a placeholder lacking content by its version and
  // size (in sync), any other by its bytes (present, so reading fetches nothing).
  bool holds(const std::string& rel, const ServerFile& want) {
    const fs::path path = sync_root() / rel;
    auto state = app::platform::get_placeholder_state(path);
    if (!state) return false;
    if (*state && !(*state)->fully_present()) {
      return (*state)->in_sync && (*state)->version == std::to_string(want.version) &&
             (*state)->size == want.bytes.size();
    }
    return read_all(path) == want.bytes;
  }

  // The local tree: its folders, and its files with what `bytes_of` makes of each (given its path
  // and its path within the sync root). Files come and go while the program works: nothing here
  // may throw.
  convergence::Tree local_tree_by(
      const std::function<std::string(const fs::path&, const std::string&)>& bytes_of) {
    convergence::Tree t;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(sync_root(), ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      const std::string rel = it->path().lexically_relative(sync_root()).generic_string();
      std::error_code type_ec;
      if (it->is_directory(type_ec)) {
        t.folders.insert(rel);
      } else {
        t.files[rel] = bytes_of(it->path(), rel);
      }
    }
    return t;
  }

  // Both trees the same (looked at without hydrating anything), nothing left to do.
  bool settled() {
    if (status().pending_jobs != 0 || app::windows_cfapi::placeholder_pass_pending()) return false;
    const auto server = server_files();
    const auto local = local_paths();
    if (local.size() != server.size()) return false;
    for (const auto& rel : local) {
      auto it = server.find(rel);
      if (it == server.end() || !holds(rel, it->second)) return false;
    }
    return true;
  }
};

}  // namespace e2e
