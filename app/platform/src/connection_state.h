// The live connection of a sync root, shared by the operations, the file system and the
// placeholder functions.
//
// Thread safety: `mu` guards the request maps, `generation`, `closing` and the open handles; the
// other fields are set before the connection is published and not changed afterwards (`fuse` and
// `loop` belong to connect and disconnect, `serving` is atomic).
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "exit_answerer.h"
#include "mount_watcher.h"
#include "ovra_core/error.h"
#include "ovra_core/threads.h"
#include "ovra_core/unique_fd.h"
#include "platform/byte_range.h"
#include "platform/sync_root_connection.h"

struct fuse;

namespace app::platform::detail {

struct PendingFetch {
  OperationInfo op;
  ovra_core::UniqueFd fd;  // the backing file, opened for writing
  dev_t dev = 0;
  ino_t ino = 0;
  std::string identity;
  std::string version;
  ByteRange required;
  RangeList delivered;
  // The absent bytes this request wrote itself (a transfer fills only the gaps of its range): all
  // a failed request may give back, as present bytes in its ranges may hold a user's edits.
  RangeList wrote;
  // Written by a stream and readable through the mount, but not yet flushed nor claimed by the
  // record: a stream flushes and records in bulk. Grows with the file's transfer lock held;
  // shrinks when recorded, or when content is taken out of the file (`forget_unrecorded`).
  RangeList unrecorded;
  bool recording = false;  // queued for the recorder, or being recorded by it
  bool failed = false;
  int error = EIO;  // what the reads waiting on a failed request fail with
  int waiters = 0;  // reads blocked until their range arrives through this request
  // Read-ahead: a provider that asks `stream_extent` streams on past `required`, up to
  // `extent_end`, which reads of the same file move further ahead (never past `limit`, the end of
  // the absent run the request began in).
  bool streaming = false;
  bool stream_done = false;  // the provider reached `extent_end`; nobody joins any more
  std::uint64_t extent_end = 0;
  std::uint64_t lead = 0;  // how far past the furthest read the extent reaches; 0: no read-ahead
  std::uint64_t limit = 0;
  // A provider that caught up with the extent waits (`parked`) for the reads to move it on, while
  // the file is open and was read lately (`last_read`), instead of ending its stream.
  bool parked = false;
  std::chrono::steady_clock::time_point last_read;
  std::chrono::steady_clock::time_point active;  // start, or the provider's last call
  std::int64_t progress_total = 0;
  std::int64_t progress_completed = 0;
};

struct PendingDehydrate {
  OperationInfo op;
  std::string identity;
  bool acked = false;
};

struct Connection {
  ConnectionKey key = 0;
  std::filesystem::path root;   // absolute, normal form, no trailing separator
  ovra_core::UniqueFd backing;  // the sync-root directory underneath the mount
  SyncRootCallbacks callbacks;
  ConnectOptions options;

  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t generation = 0;  // bumped whenever a request changes
  bool closing = false;
  std::map<TransferKey, std::shared_ptr<PendingFetch>> fetches;
  // Per file: where its last request ended and how many bytes its requests in a row up to there
  // covered; a file read on from there gets read-ahead.
  struct ReadRun {
    std::uint64_t end = 0;
    std::uint64_t bytes = 0;
  };
  std::map<std::pair<dev_t, ino_t>, ReadRun> read_runs;
  std::map<TransferKey, std::shared_ptr<PendingDehydrate>> dehydrates;
  std::map<std::pair<dev_t, ino_t>, int> open_files;  // files open through the mount
  // What requests wrote into each of those files since it was opened (while some program has it
  // open): what a full disk takes back, as the reads that brought it in fail.
  std::map<std::pair<dev_t, ino_t>, RangeList> fetched_while_open;
  // Files whose fetched bytes a full disk refused. Their reads of absent bytes fail with ENOSPC,
  // without a request, until the disk has room for all the file still lacks: each request would
  // only fill the disk and fail again, and a read served from bytes given back right after
  // would hide that the file cannot be kept.
  std::set<std::pair<dev_t, ino_t>> out_of_room;
  // Failed requests whose bytes are still being given back (they left `fetches` already).
  int releasing = 0;
  // Renames made through the mount, by old mount-relative path: where the entry went and when.
  struct Move {
    std::string to;
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::string, Move> moves;
  // Files other programs removed through the mount, by mount-relative path: when.
  std::map<std::string, std::chrono::steady_clock::time_point> removals;
  // Backing handles of the files and directories open through the mount: those the kernel never
  // released are closed once the file system has stopped.
  std::set<int> open_fds;
  std::set<std::uintptr_t> open_dirs;
  // Files removed while open through the mount, by the hidden name the file system's library
  // gave them ("/dir/.fuse_hidden..."): a handle of each (O_PATH), whose entry underneath is
  // gone already, so that the status of the open file is still there to answer.
  std::map<std::string, ovra_core::UniqueFd> removed_open;

  // The mount is in place, so opening a path under `root` reaches it: true only between the end
  // of the mount and the start of the unmount. Before and after, that path is the backing file,
  // whose holes read as zeros.
  std::atomic<bool> serving{false};
  struct fuse* fuse = nullptr;
  std::thread loop;
  std::shared_ptr<ovra_core::DoneSignal> loop_done;
  // kLoopRunning until the loop ends (kLoopFinished) or disconnect gives up waiting for it
  // (kLoopAbandoned: the loop's thread then cleans up after itself, owned by the process's
  // threads until it has ended).
  std::atomic<int> loop_state{0};
  unsigned fuse_connection_id = 0;  // the directory name under /sys/fs/fuse/connections
  MountWatcher watcher;             // unmounts the root if this process ends still serving it
  ExitAnswerer answerer;            // ends this process's requests of the mount at its exit

  // Streams whose written bytes wait for the recorder, which flushes and records them in the
  // background so that a stream never waits for the disk (guarded by `mu`).
  std::deque<std::shared_ptr<PendingFetch>> to_record;
  std::condition_variable_any record_cv;
  std::jthread recorder;  // started with the first stream to record; last, so it ends first
};

// The live connection, or nullptr.
std::shared_ptr<Connection> active_connection();

// A fresh key for a request (transfer and request keys share one sequence).
std::int64_t next_request_key();

// Where a path lies underneath the live mount: the connection and the path relative to its
// backing directory ("." for the root itself). nullopt when no connection serves the path.
struct Backing {
  std::shared_ptr<Connection> conn;
  std::string rel;
};
std::optional<Backing> backing_for(const std::filesystem::path& path);

// Records a rename made through the mount before it is made (`done` false), or forgets it again
// when it failed.
void record_move(Connection& conn, const std::string& from, const std::string& to, bool failed);

// Records a removal of a file by another program before it is made (`failed` false), or forgets
// it again when it failed.
void record_removal(Connection& conn, const std::string& path, bool failed);

// Whether `fuse_path` ("/dir/name") names a file removed while open (see `removed_open`).
bool removed_while_open(Connection& conn, const char* fuse_path);

// True while a program has the file open through the mount. The kernel reports a close to the
// file system a moment after the program's close returns, so this waits up to `grace` for it.
bool open_through_mount(Connection& conn, const struct stat& st,
                        std::chrono::milliseconds grace = std::chrono::milliseconds(0));

// Blocks until the bytes `want` of the open backing file `fd` are present, delivering a fetch
// request when they are not. `fuse_path` is the mount-relative path ("/a/b") or null. Returns 0, or
// -EIO when the provider failed the request, the connection closed or the wait timed out.
int hydrate(Connection& conn, int fd, const char* fuse_path, ByteRange want);

struct StoredState;
// The file's present bytes within `size`: those `state` records and those streams have written
// but not recorded yet. Call with the file's lock held (either way).
RangeList present_now(Connection& conn, const struct stat& st, const StoredState& state,
                      std::uint64_t size);

// Content of the file is about to be taken out (punched, cut off): streams must not claim what
// they wrote of `ranges`. Call with the file's lock held exclusively.
void forget_unrecorded(const struct stat& st, const RangeList& ranges);

// Flushes what streams of the file have written and not recorded yet, and records it, so that its
// record shows everything reads can see. Call without the file's locks.
void record_streams_of(Connection& conn, const struct stat& st);

// Counts (and logs) an open of the mount-relative `fuse_path` by a thread of this process.
void note_own_open(const char* fuse_path);

// Reads content of the open backing file `fd` for the mount, hydrating absent bytes first. Returns
// the byte count or -errno.
int read_content(Connection& conn, int fd, const char* fuse_path, char* buf, std::size_t size,
                 off_t offset);

inline constexpr int kLoopRunning = 0;
inline constexpr int kLoopFinished = 1;
inline constexpr int kLoopAbandoned = 2;

// Mounts the file system at conn->root and starts its threads / unmounts and joins them. A program
// that keeps a file of the mount open keeps the kernel's connection alive after the unmount; the
// connection is then aborted, so stopping never waits long for programs. Stopping needs `closing`
// set: it first waits a moment for directories open through the mount to close.
ovra_core::Result<void> start_file_system(const std::shared_ptr<Connection>& conn);
void stop_file_system(Connection& conn);

}  // namespace app::platform::detail
