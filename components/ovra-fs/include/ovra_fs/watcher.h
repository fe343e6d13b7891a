// The watcher's event filter and the ignore set of paths the program writes itself.
//
// The debounced watcher (debouncer.h) delivers batches of file-system events. The filter turns
// each event into zero or more `LocalEvent`s for the sync engine and sends them on the account's
// local-event channel. Paths that the program itself is about to write, rename or remove are
// recorded in the account's `IgnoreSet` for some seconds, and the filter drops their events while
// the record is active, so the program's own writes do not come back as local edits. Partial
// download files are never passed on either.
//
// Paths are compared component by component ("/" separates components; "a//b", "a/./b" and "a/b/"
// all equal "a/b"), case-sensitively.
//
// Thread safety: `IgnoreSet` may be used from any thread (a sharded map, one read-write lock per
// shard). An `EventHandler` is used by the watcher's thread only. The filter functions never block.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ovra_core/channel.h"
#include "ovra_core/timestamp.h"
#include "ovra_fs/fsutil.h"

namespace ovra_fs::watcher {

// ---- Debounced watcher output ----

enum class EventKind { kAny, kAccess, kCreate, kModify, kRemove, kOther };
enum class ModifyKind { kAny, kData, kMetadata, kName, kOther };
enum class RenameMode { kAny, kTo, kFrom, kBoth, kOther };

// One debounced file-system event. `modify` is meaningful for kModify only, `rename` for a
// kModify/kName event only. A kBoth rename carries the old path first and the new one second.
// `hidden`: the program's own operation, hidden when it happened (the ignore set said so then);
// the filter drops it whatever the set says by the time it is delivered.
struct DebouncedEvent {
  EventKind kind = EventKind::kAny;
  ModifyKind modify = ModifyKind::kAny;
  RenameMode rename = RenameMode::kAny;
  std::vector<std::filesystem::path> paths;
  bool hidden = false;

  static DebouncedEvent create(std::filesystem::path p);
  static DebouncedEvent remove(std::filesystem::path p);
  static DebouncedEvent modified(ModifyKind kind, std::filesystem::path p);
  static DebouncedEvent renamed(RenameMode mode, std::vector<std::filesystem::path> paths);

  friend bool operator==(const DebouncedEvent&, const DebouncedEvent&) = default;
};

// A failure of the watcher itself: a lost event queue, a directory it could not watch.
struct WatchError {
  std::string message;
  std::vector<std::filesystem::path> paths;

  // The message, followed by ` about ["<path>", ...]` when paths are named.
  std::string to_string() const;
  friend bool operator==(const WatchError&, const WatchError&) = default;
};

// One delivery of the debounced watcher: events, or errors.
using Batch = std::variant<std::vector<DebouncedEvent>, std::vector<WatchError>>;

// ---- What the engine receives ----

struct LocalEvent {
  // A path appeared (also the arriving half of a rename whose other half is missing).
  struct Created {
    std::filesystem::path path;
    friend bool operator==(const Created&, const Created&) = default;
  };
  // Contents, metadata or name changed in a way that is not a complete rename.
  struct Modified {
    std::filesystem::path path;
    friend bool operator==(const Modified&, const Modified&) = default;
  };
  // A path disappeared (also the leaving half of a rename whose other half is missing).
  // `seen_at`: when the watcher reported it (on the handler's clock), so that the hold of a delete
  // runs from then, however long the engine is busy before it takes the event.
  struct Removed {
    std::filesystem::path path;
    std::optional<ovra_core::timestamp::UtcTime> seen_at = {};
    friend bool operator==(const Removed&, const Removed&) = default;
  };
  // A complete rename.
  struct Renamed {
    std::filesystem::path from;
    std::filesystem::path to;
    friend bool operator==(const Renamed&, const Renamed&) = default;
  };

  std::variant<Created, Modified, Removed, Renamed> value;

  friend bool operator==(const LocalEvent&, const LocalEvent&) = default;
};

// ---- Ignore set ----

// Paths with an expiry on the monotonic clock. An entry is active while its expiry is strictly
// later than now. Entries are not removed when they match; they stay until they have expired and
// a lookup misses or `purge_expired` runs, either of which purges every expired entry.
class IgnoreSet {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  // `clock` reads the monotonic clock (std::chrono::steady_clock when empty); tests pass their own.
  explicit IgnoreSet(Clock clock = {});
  IgnoreSet(const IgnoreSet&) = delete;
  IgnoreSet& operator=(const IgnoreSet&) = delete;

  // Ignores `path` until now + `seconds`, replacing an earlier entry (later or earlier).
  void ignore(std::filesystem::path path, uint64_t seconds);

  // Ignores creations and changes of `path` until now + `seconds`, but not its removal (nor a
  // rename away from it): for writers that make or fill a file and never remove it (placeholders,
  // hydration), so that a user's delete or rename right after still counts. An active entry of
  // `ignore` is left as it is.
  void ignore_writes(std::filesystem::path path, uint64_t seconds);

  // As `ignore`, for a writer that leaves `written` at `path`: the entry hides its own events, but
  // a user's change made while it is active would be lost with them. Once the path is no longer
  // ignored, `take_changed_writes` hands it back if the file differs from `written` by then. A
  // later call for the same path replaces what is remembered.
  void ignore_written(std::filesystem::path path, uint64_t seconds,
                      fsutil::FileFingerprint written);

  // The time from now until the earliest remembered write is due to be compared (zero when one is
  // due already); none when nothing is remembered.
  std::optional<std::chrono::nanoseconds> next_write_check();

  // Forgets every remembered write whose path is no longer ignored and returns those paths whose
  // file differs now from what was written there. Writes still hidden by an active entry (also a
  // later one of another writer) stay for later.
  std::vector<std::filesystem::path> take_changed_writes();

  // Lifts the entry of `path`, whoever made it: someone else changed the path, and that change
  // must not be hidden with the writer's own events. The lifted entry hides nothing, but until it
  // expires `made_by_program` still says that the path's file was the writer's.
  void forget(const std::filesystem::path& path);

  // Forgets the write remembered at `path` (ignore_written): someone else is changing it, and
  // the watcher reports that change by its own events, so nothing is handed back for it later.
  void drop_written(const std::filesystem::path& path);

  // True while an entry for `path` has not expired, lifted or not: a file appearing there now is
  // (or was, before someone else changed it) the program's own.
  bool made_by_program(const std::filesystem::path& path);

  // True while an active entry for `path` exists. A miss purges every expired entry.
  bool is_ignored(const std::filesystem::path& path);

  // True while an active entry made by `ignore` (not `ignore_writes`) exists.
  bool is_removal_ignored(const std::filesystem::path& path);

  // `is_ignored`, or for a `removal` `is_removal_ignored`, without the purge of a miss: for the
  // watcher's thread, which asks for every event as it happens.
  bool hides(const std::filesystem::path& path, bool removal);

  // Drops every expired entry, and the room of entries gone: a writer may have hidden a whole
  // tree's worth of paths, which no lookup may come to purge.
  void purge_expired();

  // Entries held, expired or not.
  size_t size() const;

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mu;
    struct Entry {
      TimePoint until;
      bool writes_only = false;
      bool lifted = false;  // by `forget`: hides nothing
    };
    std::unordered_map<std::string, Entry> entries;
    // An entry made once the shard holds this many drops the expired ones first: a writer that
    // hides a large tree path by path while nothing looks anything up (a long reconcile, a
    // placeholder pass) would otherwise keep every entry it ever made until the next miss.
    size_t purge_at = kFirstPurge;
  };
  static constexpr size_t kFirstPurge = 1024;
  TimePoint expiry_in(uint64_t seconds) const;

  Shard& shard_for(const std::string& key);
  void purge(TimePoint now);
  // Drops the shard's expired entries; the caller holds its lock for writing.
  static void drop_expired(Shard& shard, TimePoint now);
  // After an entry was made: drops the expired ones once the shard has grown enough since the last
  // time (twice its size then), so each entry costs a constant share of the scans.
  static void drop_expired_if_grown(Shard& shard, TimePoint now);

  // The active entry's expiry for `key`, if any.
  std::optional<TimePoint> active_until(const std::string& key, TimePoint now);

  Clock clock_;
  std::array<Shard, kShards> shards_;

  struct Written {
    std::filesystem::path path;
    TimePoint due;
    fsutil::FileFingerprint fingerprint;
  };
  std::mutex written_mu_;
  std::unordered_map<std::string, Written> written_;
};

// The key under which a path is compared: components joined by "/", empty and "." components
// dropped (a leading "." of a relative path is kept).
std::string path_key(const std::filesystem::path& path);

void ignore_path(IgnoreSet& set, std::filesystem::path path, uint64_t seconds);
bool is_ignored(IgnoreSet& set, const std::filesystem::path& path);

// Whether the set hides `event` now, as the filter judges it: a rename when it hides the removal
// of its old path or its new path, a removal when it hides removals of every path, any other
// event when it hides every path. Asked as the event happens, so that an operation of the
// program's own stays hidden, and another program's stays reported, whatever comes after.
bool hides_event(IgnoreSet& set, const DebouncedEvent& event);

// ---- Filter ----

// The handler given to the debounced watcher: the sending end of the account's local-event
// channel, the account's ignore set and the clock that stamps each removal (the engine's wall
// clock; none: removals go unstamped).
struct EventHandler {
  ovra_core::Sender<LocalEvent> tx;
  std::shared_ptr<IgnoreSet> ignore;
  std::function<ovra_core::timestamp::UtcTime()> clock = {};

  void operator()(const Batch& batch);
};

// Logs each error of an error batch as a warning; passes each event to `filter_event`.
void handle_debounced_events(EventHandler& handler, const Batch& batch);

// Sends the `LocalEvent`s of one debounced event, leaving out hidden events, ignored paths and
// partial download files. Sends after the receiver is gone are dropped silently.
void filter_event(const DebouncedEvent& event, EventHandler& handler);

// Takes paths from the front of `remaining` until one is neither ignored nor a partial download
// file and returns a copy of it; nothing when the paths run out. Logs each path it skips. For a
// `removal`, only entries that ignore removals count (see IgnoreSet::ignore_writes).
std::optional<std::filesystem::path> first_unignored_path(
    std::span<const std::filesystem::path>& remaining, IgnoreSet& set, bool removal = false);

// True when the path's last component names a partial download file.
bool is_partial_download(const std::filesystem::path& path);

}  // namespace ovra_fs::watcher
