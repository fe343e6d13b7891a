// The engine of one account: the handle through which all of its sync work is done.
//
// An `Engine` bundles the account's API client, its state store, the engine settings and status,
// the sending end of the sync loop's control channel, the mass-delete guard, the shared upload
// chunk size and the set of paths the engine itself is writing. It is a value of shared handles:
// copying one (a clone) copies the API client and shares everything else, so every copy sees the
// same settings, status, guard, chunk size, store, ignore set and channel. The engine never owns
// the thread that runs its sync loop; that thread holds a copy and the receiving end of the
// control channel that `new_engine` returns.
//
// Operations of other engine modules live in their own headers (safety.h, paths.h, policy.h,
// item_refresh.h, ...) and all take the engine first.
//
// Thread safety: an Engine may be copied and used from any thread. Settings and status sit behind
// read-write locks, the guard state and the upload chunk size behind mutexes; each is held only
// for an in-memory read or write and never two at once. The placement lock alone is held across
// file and store work (see its field); nothing else is taken while it is held. Sending on the
// control channel never blocks.
//
// Public API of ovra-sync: what the application, the end-to-end tests and the benchmarks use.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ovra_api/client.h"
#include "ovra_core/channel.h"
#include "ovra_core/guarded.h"
#include "ovra_fs/fsutil.h"
#include "ovra_fs/watcher.h"
#include "ovra_state/store.h"
#include "ovra_sync/clock.h"
#include "ovra_sync/safety.h"
#include "ovra_sync/settings.h"
#include "ovra_sync/status.h"

namespace ovra_sync {

// Answers whether all of a local file's content is present (see Engine::has_local_content).
using ContentCheck = std::function<bool(const std::filesystem::path&)>;

// Answers whether a local file holds changes the server never saw, where the file itself can tell
// (a placeholder knows whether it is in sync); nullopt where it cannot (an ordinary file).
using LocalChangeCheck = std::function<std::optional<bool>(const std::filesystem::path&)>;

// Makes a user's file that holds the bytes of version `version` of item `ulid` that item's in-sync
// copy in the form files on demand take (a placeholder); false when it could not.
using LocalCopyAdopter =
    std::function<bool(const std::filesystem::path&, const std::string& ulid, int64_t version)>;

// Answers whether anything sits at a local path, a final symbolic link not followed (see
// Engine::entry_exists).
using EntryCheck = std::function<bool(const std::filesystem::path&)>;

// The symbolic links found in the synced folders that the engine has reported, so that each is
// said once however often work runs into it.
struct LinkNotices {
  std::mutex mu;
  std::unordered_set<std::string> said;
};

// What a placeholder at a local path says of itself.
struct PlaceholderOf {
  std::string item_ulid;  // the item it stands for (the identity it carries)
  bool readable = false;  // whether reading it yields its whole content (fetching what it lacks)
};

// The placeholder at a local path; nullopt for a file that is no placeholder or cannot be looked
// at.
using PlaceholderItem = std::function<std::optional<PlaceholderOf>(const std::filesystem::path&)>;

// The item version a local file's content rests on, where the file itself records it (a
// placeholder knows the version it was made or last brought to); nullopt where it does not.
using LocalVersionCheck = std::function<std::optional<int64_t>(const std::filesystem::path&)>;

// The fetches of file content on demand under way beside the jobs (files on demand read on
// threads of their own), oldest first, each with its number.
struct FetchesUnderWay {
  uint64_t next_id = 1;
  std::vector<std::pair<uint64_t, CurrentTransfer>> list;
};

// Opens a local file for reading its whole content, where the file must not be opened by its
// path (files on demand: the sync folder is this process's own mount, and a file of it held open
// when the process is killed keeps the process from ever ending).
using ContentOpener =
    std::function<ovra_core::Result<ovra_core::UniqueFd>(const std::filesystem::path&)>;

// Records with a local file that its content went up as version `version` of item `ulid`, bytes
// of SHA-256 `digest` (files on demand: the placeholder rests on that version from now on).
using UploadedVersionRecorder =
    std::function<void(const std::filesystem::path&, const std::string& ulid, int64_t version,
                       const std::string& digest)>;

// The chunk size of the first chunked upload session (8 MiB).
inline constexpr uint64_t kInitialUploadChunkSize = 8'388'608;

struct Engine {
  ovra_api::ApiClient api;
  std::shared_ptr<ovra_core::Guarded<EngineSettings>> settings;
  ovra_state::Store store;
  std::shared_ptr<ovra_fs::watcher::IgnoreSet> ignore;
  std::shared_ptr<ovra_core::Guarded<EngineStatus>> status;
  // Mutable: sending is thread-safe and does not change the handle itself.
  mutable ovra_core::Sender<EngineCommand> control;
  safety::SafetyGuard safety;
  std::shared_ptr<ovra_core::Guarded<uint64_t, std::mutex>> upload_chunk_size;
  // The wall clock of every time-dependent rule of the engine (guard, jitter, status times).
  WallClock clock;
  // Whether a local file's bytes are really there to be read. Files shown on demand may be
  // placeholders whose content was never fetched; their holes must never be uploaded as content.
  // Such a file that `local_change` calls changed is uploaded later, once its content can be read
  // (`engine::upload_content_arrived` says when).
  // Empty means every file holds its content.
  ContentCheck has_local_content;
  // Requested when the account shuts down: transfers break off between chunks and the job runner
  // ends its pass, leaving the job as a crash would (due again, its partial file kept for
  // resuming).
  std::stop_token stop;
  // Whether a local file was changed since it was last in sync, where the file can tell. Empty:
  // the row's fingerprint and digest decide.
  LocalChangeCheck local_change;
  // With files on demand: turns a user's file found to hold the server's bytes into the item's
  // placeholder, or a placeholder of another item whose bytes went up as a new item into that
  // item's. Empty: such a file is adopted as an ordinary synced copy.
  LocalCopyAdopter adopt_local_copy;
  // Whether anything sits at a local path, where the answer can be had more cheaply than by
  // looking at the path (files on demand: underneath the mount, without a request through it for
  // each item of a reconcile). Empty: the path itself is looked at.
  EntryCheck entry_exists;
  // Files on demand: the item a placeholder stands for. A placeholder keeps it when renamed, so a
  // file found under a name its row does not record tells which item it is. Empty: none.
  PlaceholderItem placeholder_item;
  // The version a local file's edit rests on, which the row cannot tell (files on demand: the
  // placeholder's version, which a refresh of the row does not move, and which a read of a newer
  // version does). Empty, or none for the file: the row's version is taken.
  LocalVersionCheck local_version;
  // Files on demand: opens a file of the sync folder for its content without the mount, fetching
  // what a placeholder lacks (see local_fs.h, open_local_content). Empty: the path is opened.
  ContentOpener open_content;
  // Files on demand: called once an upload of a file is recorded as its item's new version, so
  // that an edit made after the bytes went up (before or after a stop) rests on that version.
  // Empty: nothing is recorded beside the item's row.
  UploadedVersionRecorder uploaded_version;
  // Held by a remote delete from its look at the row until the file and the row are gone, and by
  // whoever creates a file for a row from its last look at the row until the file exists: a file
  // is never made again from a row read just before its delete.
  std::shared_ptr<std::mutex> placement = std::make_shared<std::mutex>();
  // A full local disk that work beside the engine ran into (content fetched on demand): shown as
  // the last error, also through successful polls, until the disk has room again (for `needed`
  // bytes when set) or it is cleared. `path`: the file that did not fit, when known.
  struct DiskAlert {
    std::string text;
    std::filesystem::path path;
    uint64_t needed = 0;
    std::chrono::steady_clock::time_point raised;
  };
  std::shared_ptr<ovra_core::Guarded<std::optional<DiskAlert>, std::mutex>> disk_alert =
      std::make_shared<ovra_core::Guarded<std::optional<DiskAlert>, std::mutex>>();
  // The links already reported (see local_fs.h): nothing is written through them.
  std::shared_ptr<LinkNotices> link_notices = std::make_shared<LinkNotices>();
  // Folders whose directory the engine renamed after the server did, as (old path, new path),
  // oldest first and only the last few: an event the watcher took before such a rename names the
  // old place (`engine::handle_local_event` reads it at the new one).
  using FolderMoves = std::vector<std::pair<std::filesystem::path, std::filesystem::path>>;
  std::shared_ptr<ovra_core::Guarded<FolderMoves, std::mutex>> followed_folders =
      std::make_shared<ovra_core::Guarded<FolderMoves, std::mutex>>();
  // A file of the sync folder whose content the server refused for good (a read of a file fetched
  // on demand): its path and the text shown as the last error, also through successful polls,
  // until the file is read, removed, or the alert cleared.
  struct ReadAlert {
    std::filesystem::path path;
    std::string text;
  };
  std::shared_ptr<ovra_core::Guarded<std::optional<ReadAlert>, std::mutex>> read_alert =
      std::make_shared<ovra_core::Guarded<std::optional<ReadAlert>, std::mutex>>();
  // A file whose rename was put back because another user holds its item's lock: the text shown
  // as the last error, also through successful polls, until the lock goes or the file is removed.
  struct LockAlert {
    std::string item_ulid;
    std::filesystem::path path;
    std::string text;
  };
  std::shared_ptr<ovra_core::Guarded<std::optional<LockAlert>, std::mutex>> lock_alert =
      std::make_shared<ovra_core::Guarded<std::optional<LockAlert>, std::mutex>>();
  // Files whose content their upload lacked has arrived since (`engine::upload_content_arrived`):
  // the job runner's next pass brings their waiting uploads forward, on the loop's thread, so that
  // an upload whose failure is recorded after the arrival is brought forward all the same.
  std::shared_ptr<ovra_core::Guarded<std::vector<std::filesystem::path>, std::mutex>>
      arrived_content =
          std::make_shared<ovra_core::Guarded<std::vector<std::filesystem::path>, std::mutex>>();
  // Fetches of content on demand under way (`engine::begin_fetch`): work under way that the
  // status shows as the current transfer while no job transfers a file.
  std::shared_ptr<ovra_core::Guarded<FetchesUnderWay, std::mutex>> fetches =
      std::make_shared<ovra_core::Guarded<FetchesUnderWay, std::mutex>>();
};

struct EngineOptions {
  WallClock clock = system_wall_clock();
  // Bumped on every command sent, so the sync loop can wait on this and other channels at once.
  std::shared_ptr<ovra_core::Notifier> notifier;
  ContentCheck has_local_content = {};
  // Shared with the API client's `HttpLimits::stop`, so requests under way break off too.
  std::stop_token stop = {};
  LocalChangeCheck local_change = {};
  LocalCopyAdopter adopt_local_copy = {};
  EntryCheck entry_exists = {};
  PlaceholderItem placeholder_item = {};
  LocalVersionCheck local_version = {};
  ContentOpener open_content = {};
  UploadedVersionRecorder uploaded_version = {};
};

namespace engine {

// Builds the engine with a fresh ignore set, the initial status (auth_ok true, all else zero or
// unset), an empty guard and the initial upload chunk size. Returns it with the receiving end of
// its control channel, which belongs to the sync loop alone. Cannot fail.
std::pair<Engine, ovra_core::Receiver<EngineCommand>> new_engine(ovra_api::ApiClient api,
                                                                 ovra_state::Store store,
                                                                 EngineSettings settings,
                                                                 EngineOptions options = {});

// A copy of the whole status, taken under one hold of the read lock. While no job transfers a
// file, the oldest fetch on demand under way is its current transfer.
EngineStatus status_snapshot(const Engine& engine);

// A copy of the whole settings record.
EngineSettings settings_snapshot(const Engine& engine);

// Sets `paused`, then sends Pause (resume: clears it, then sends Resume); the status lock is
// released before the send. The loop reads the flag, not the command, so a racing pause and resume
// settle on the flag written last. A loop that has ended drops the command silently.
void pause(const Engine& engine);
void resume(const Engine& engine);
bool is_paused(const Engine& engine);

// Replaces the mappings (only them) and sends SyncNow.
void set_mappings(const Engine& engine, std::vector<EngineMapping> mappings);

// Local deletions held by the mass-delete guard outlive the program: the queue is saved in the
// store whenever it changes (`save_held_deletes`; a failure is logged), and a start queues the
// saved entries again with their times (`restore_held_deletes`), each whose row is still there and
// whose file is still gone. Call the restore before anything may make files for the rows.
void save_held_deletes(const Engine& engine);
void restore_held_deletes(const Engine& engine);

// Recount from the store; a store error leaves the previous count.
void refresh_open_conflicts(const Engine& engine);
void refresh_pending_folder_decisions(const Engine& engine);
// Keeps `pending_jobs` equal to the pending jobs in the store. Call after queueing jobs and after
// each job-runner pass.
void refresh_pending_jobs(const Engine& engine);
// Moves `pending_jobs` by `delta` (never below zero) for a job the engine itself queued or
// finished, where recounting the whole queue each time would cost more than the job; the runner's
// `refresh_pending_jobs` after its pass checks the count against the store.
void adjust_pending_jobs(const Engine& engine, int64_t delta);

// Replaces `last_error`; none clears it.
void set_last_error(const Engine& engine, std::optional<std::string> message);

// Sets the disk alert (also as `last_error`), or clears it (and `last_error` when it shows it).
// `path` and `needed`: the file that did not fit and the room it needs, when known.
void set_disk_alert(const Engine& engine, std::optional<std::string> message,
                    std::filesystem::path path = {}, uint64_t needed = 0);

// Clears the disk alert after a read of the file at `path` that began at `begun` got its bytes,
// when the alert is about that file (or names no file) and older than the read: another file that
// fits says nothing about the one that did not, and a read that began before the alert says
// nothing about the failure that raised it.
void clear_disk_alert(const Engine& engine, const std::filesystem::path& path,
                      std::chrono::steady_clock::time_point begun);

// The disk alert, dropped first when the sync root's disk has room again; none when clear.
std::optional<std::string> current_disk_alert(const Engine& engine);

// Shows that the file at `path` cannot be read for good (also as `last_error`, unless an alert of
// the disk is shown), replacing an earlier read alert.
void set_read_alert(const Engine& engine, const std::filesystem::path& path, std::string message);

// Takes back the read alert of `path` (and `last_error` when it shows it); another file's stays.
void clear_read_alert(const Engine& engine, const std::filesystem::path& path);

// The read alert's text, dropped first when its file is gone; none when clear.
std::optional<std::string> current_read_alert(const Engine& engine);

// Shows that the file at `path` was put back because another user locks its item (also as
// `last_error`, unless an alert of the disk is shown), replacing an earlier lock alert.
void set_lock_alert(const Engine& engine, std::string item_ulid, const std::filesystem::path& path,
                    std::string message);

// Takes back the lock alert of the item (and `last_error` when it shows it); another's stays.
void clear_lock_alert(const Engine& engine, std::string_view item_ulid);

// The lock alert's text, dropped first when its file is gone; none when clear.
std::optional<std::string> current_lock_alert(const Engine& engine);

// The content that the upload of the changed file at `local_path` lacked at its last try has
// arrived (files on demand fetch it beside the loop, which never waits for a fetch): the next job
// pass makes its pending upload due, rather than leaving it to its retry delay, and the loop is
// woken for it unless paused. Any thread.
void upload_content_arrived(const Engine& engine, const std::filesystem::path& local_path);

// Replaces `current_transfer`; negative byte counts are stored as 0.
void set_current_transfer(const Engine& engine, std::string_view name, std::string_view direction,
                          int64_t done_bytes, int64_t total_bytes);

// Adds to `bytes_transferred` and to the current transfer's `done_bytes` (saturating).
void add_transferred_bytes(const Engine& engine, uint64_t n);

// Sets `current_transfer` back to none (the job runner, as it finishes a job).
void clear_current_transfer(const Engine& engine);

// A fetch of a file's content that a program's read started beside the jobs (files on demand):
// from `begin_fetch` until `end_fetch` with the number it returned, the status shows it as the
// current transfer (direction "down") while no job's transfer is current. `add_fetched_bytes`
// counts its bytes stored, in `bytes_transferred` too. Any thread; an unknown number is ignored.
uint64_t begin_fetch(const Engine& engine, std::string_view name, int64_t done_bytes,
                     int64_t total_bytes);
void add_fetched_bytes(const Engine& engine, uint64_t fetch, uint64_t n);
void end_fetch(const Engine& engine, uint64_t fetch);

// The chunk size of the next chunked upload session, and its replacement.
uint64_t upload_chunk_size(const Engine& engine);
void set_upload_chunk_size(const Engine& engine, uint64_t bytes);

}  // namespace engine
}  // namespace ovra_sync
