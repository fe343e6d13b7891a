// A debounced, recursive file-system watcher over Linux inotify.
//
// Raw events are collected per path and handed to the handler only once the path has been quiet
// for the debounce time, so a burst of writes to one file arrives as one event. While events wait,
// the thread wakes every tick to deliver what has become quiet, in the order the events first
// occurred; with nothing waiting it sleeps until the next event.
//
// - New directories are watched as they appear; entries created in them before the watch took
//   hold are reported as created.
// - The two halves of a rename inside the watched tree arrive as one kBoth rename (old path, new
//   path); a half whose partner is outside the tree arrives as a kFrom or kTo rename. Changes
//   still pending for the old path (and for paths below a renamed directory) move to the new
//   path and arrive after the rename; renames in a row merge into one; a path created and then
//   renamed within the debounce time arrives as created under its new name.
// - Repeated events on a path coalesce: a create absorbs later modifications, equal modifications
//   merge, and a path created and removed again within the debounce time produces nothing.
// - Unless the file was the program's own (`OwnArrival` said so when it appeared, as for a
//   placeholder it made): its removal then arrives as removed, and its rename as a rename, since
//   someone else removed or renamed what the program had placed.
// - With `OwnOperation`, each event is judged as it happens: the program's own operations arrive
//   marked hidden, and a hidden event never merges with one that is not (a rename of the
//   program's followed by another program's rename of the same file arrives as two renames, a
//   change after the program made the file arrives beside its creation).
// - A lost kernel event queue and directories that cannot be watched arrive as error batches.
//
// Thread safety: the handler runs on the watcher's own thread, one batch at a time, and must not
// destroy the watcher (`finish` runs it on the caller's thread, once the watcher's has ended).
// `watch` may be called from any thread. Destroying the watcher stops and joins the thread;
// events not yet delivered are dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ovra_core/error.h"
#include "ovra_fs/fsutil.h"
#include "ovra_fs/watcher.h"

namespace ovra_fs::watcher {

class DebouncedWatcher {
 public:
  using Handler = std::function<void(const Batch&)>;
  using Duration = std::chrono::steady_clock::duration;
  // Whether a file that just appeared at the path is the program's own; called on the watcher's
  // thread, with the watcher's lock held.
  using OwnArrival = std::function<bool(const std::filesystem::path&)>;
  // Whether an event, as it happens, is an operation of the program's own that the filter hides
  // (`hides_event`); called on the watcher's thread, with the watcher's lock held.
  using OwnOperation = std::function<bool(const DebouncedEvent&)>;

  // The account runtime's values.
  static constexpr Duration kDebounce = std::chrono::milliseconds(900);
  static constexpr Duration kTick = std::chrono::milliseconds(225);

  // Sets up inotify and starts the thread. Fails with the system's error.
  static ovra_core::Result<std::unique_ptr<DebouncedWatcher>> create(
      Duration debounce, Duration tick, Handler handler, OwnArrival own_arrival = {},
      OwnOperation own_operation = {});

  // Only `create` can name this type.
  class PassKey {
    friend class DebouncedWatcher;
    PassKey() = default;
  };
  DebouncedWatcher(PassKey, Duration debounce, Duration tick, Handler handler,
                   ovra_core::UniqueFd inotify, ovra_core::UniqueFd wake,
                   OwnArrival own_arrival = {}, OwnOperation own_operation = {});
  ~DebouncedWatcher();
  DebouncedWatcher(const DebouncedWatcher&) = delete;
  DebouncedWatcher& operator=(const DebouncedWatcher&) = delete;

  // Watches `root` and every directory below it (symbolic links are not followed below the root).
  // Fails when the root itself cannot be watched; a directory below it that cannot be watched is
  // reported as an error batch.
  ovra_core::Result<void> watch(const std::filesystem::path& root);

  // Stops watching and hands every event still held back to the handler at once, quiet or not,
  // on the calling thread (a removal made just before the program ends is not lost with the
  // debounce). Nothing is watched or delivered after it returns. Not to be called from the
  // handler.
  void finish();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Pending {
    uint64_t seq = 0;  // order of first occurrence
    DebouncedEvent event;
    uint32_t cookie = 0;  // a rename's leaving half still waiting for its partner
    // Watches of a directory that left by rename, detached until its partner shows up.
    std::vector<std::pair<int, std::filesystem::path>> detached;
    bool own = false;  // a creation of the program's own file
  };
  struct PathQueue {
    std::vector<Pending> events;
    TimePoint last{};
  };

  void run(std::stop_token stop);
  void read_events();
  void process(int wd, uint32_t mask, uint32_t cookie, std::string_view name, TimePoint now);
  void deliver_ready(TimePoint now);
  // Events or errors wait to be delivered.
  bool has_pending();

  // All below run with mu_ held.
  bool add_watch(const std::filesystem::path& dir, bool root, std::string* error);
  void watch_tree(const std::filesystem::path& dir, bool report_contents, TimePoint now);
  void watch_children(const std::filesystem::path& dir, bool report_contents, TimePoint now);
  // Joins the arriving half of a rename to its leaving half; false when there is none.
  bool pair_rename(uint32_t cookie, const std::filesystem::path& to, bool is_dir, TimePoint now);
  // Moves the pending events below a renamed directory; returns the paths created there.
  std::vector<std::filesystem::path> move_pending_below(const std::string& from,
                                                        const std::string& to, TimePoint now);
  // Watches each directory not watched yet (the flag: report its contents as created).
  void rewatch(std::vector<std::pair<std::filesystem::path, bool>> candidates, TimePoint now);
  void push(const std::filesystem::path& path, DebouncedEvent event, TimePoint now,
            uint32_t cookie = 0, std::vector<std::pair<int, std::filesystem::path>> detached = {});
  std::vector<std::pair<int, std::filesystem::path>> detach_tree(const std::filesystem::path& dir);
  void push_error(std::string message, std::vector<std::filesystem::path> paths);

  const Duration debounce_;
  const Duration tick_;
  Handler handler_;
  OwnArrival own_arrival_;
  OwnOperation own_operation_;
  ovra_core::UniqueFd inotify_;
  ovra_core::UniqueFd wake_;  // eventfd that ends the thread or has it look for pending work

  std::mutex mu_;
  // Watch descriptor -> directory, as text: a path keeps each of its components besides (several
  // hundred bytes a directory), and a large tree has a hundred thousand directories.
  std::unordered_map<int, std::string> dirs_;
  std::unordered_set<int> roots_;                      // watch descriptors of roots
  std::unordered_map<std::string, PathQueue> queues_;  // by path
  std::unordered_map<uint32_t, std::string> moves_;    // rename cookie -> leaving path
  std::vector<WatchError> errors_;
  uint64_t next_seq_ = 0;

  std::jthread thread_;  // last: started after everything above exists
};

}  // namespace ovra_fs::watcher
