// The connection of a sync root: hydration on demand through a FUSE 3 file system mounted over the
// sync folder itself, one connection per process (layout, hydration, events and lifetime are told
// at `connect_sync_root`).
//
// Thread safety: every function may be called from any thread. Callbacks run on the file system's
// threads, with no lock of this layer held; they may call the operations below directly or hand the
// request to another thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ovra_core/error.h"

namespace app::platform {

using ConnectionKey = std::int64_t;
using TransferKey = std::int64_t;
using RequestKey = std::int64_t;

// Largest piece `transfer_data` accepts.
inline constexpr std::size_t kMaxTransferChunk = 1024 * 1024;
// Largest piece `transfer_batch` accepts.
inline constexpr std::size_t kMaxTransferBatch = 16 * 1024 * 1024;

// The keys that name a request in the provider's answers.
struct OperationInfo {
  ConnectionKey connection_key = 0;
  TransferKey transfer_key = 0;
  RequestKey request_key = 0;
};

struct FetchDataRequest {
  OperationInfo op;
  std::string identity;        // the placeholder's identity bytes
  std::string version;         // the placeholder's version tag when the request began
  std::filesystem::path path;  // the file under the sync root; empty when it was deleted
  std::uint64_t file_size = 0;
  std::int64_t required_offset = 0;
  std::int64_t required_length = 0;
};

struct DehydrateNotice {
  OperationInfo op;  // request_key is 0
  std::string identity;
  std::filesystem::path path;
};

struct SyncRootCallbacks {
  // Content of a placeholder is needed; answer with transfer_data / fail_transfer.
  std::function<void(const FetchDataRequest&)> fetch_data;
  // Content is about to be dropped at the user's request; answer with ack_dehydrate. Without this
  // callback, `request_dehydrate` drops the content at once.
  std::function<void(const DehydrateNotice&)> notify_dehydrate;
  // Another program changes the entry at `path` (under the sync root) through the mount: writes,
  // truncates or sets the last-write time of a file, makes or removes an entry, or moves one
  // away from or to the path (told for both names). Called before the change is made, so before
  // any of its events reaches a watcher, even one of the entries underneath: they are a user's,
  // never this program's own. A change that then fails has been told all the same.
  std::function<void(const std::filesystem::path&)> changed_by_program;
};

struct ConnectOptions {
  // How long a read waits for the provider before it fails with EIO.
  std::chrono::milliseconds fetch_timeout{60'000};
  // How long `request_dehydrate` waits for the acknowledgement.
  std::chrono::milliseconds dehydrate_timeout{60'000};
};

// Layout. `connect_sync_root` opens the sync-root directory and then mounts a FUSE file system on
// top of that same directory. The files stay where they are: the open directory handle reaches the
// original directory underneath the mount (the "backing directory"), and every operation made
// through the mount is passed through to it. So the sync folder has the same paths, mounted or not,
// and when the program stops (or FUSE is unavailable) the files are still in place. Placeholder
// state lives in extended attributes of the backing files (placeholder.h); the mount hides the
// "user.ovra.*" attributes from other programs and refuses to set them.
//
// Hydration. When a program reads a range of a placeholder whose content is absent, the reading
// thread delivers a fetch-data callback (`FetchDataRequest`) and blocks until the provider has
// transferred the range with `transfer_data`, or fails with EIO when the provider calls
// `fail_transfer`, the connection closes, or `ConnectOptions::fetch_timeout` passes. A write,
// truncation or allocation on a placeholder that lacks content first hydrates all of it, then
// applies the change and clears the in-sync mark (so does a change of the last-write time).
// Transfers never overwrite content already present, so a late transfer cannot undo a local edit.
// Reads through the mount see content only; SEEK_DATA/SEEK_HOLE and copy offloads are not offered,
// so copying programs read (and hydrate) every byte.
//
// Events. Renames, deletes, creates and writes made through the mount are ordinary operations on
// the mount and raise inotify events for a watcher of the sync root. Hydration writes go to the
// backing directory only.
//
// Lifetime. One connection per process at a time; a second connect fails with
// kErrAlreadyConnected ("sync root already connected") until `disconnect_sync_root`. A stale mount
// left by a crashed process ("Transport endpoint is not connected") is lazily unmounted before
// mounting. Disconnecting fails pending reads, unmounts and joins the file-system threads; when a
// program still holds a file of the mount open, the kernel's connection is aborted (that program's
// further calls on the file fail) rather than waited for. The connection is also disconnected at
// process exit. Without /dev/fuse or the right to mount,
// `connect_sync_root` fails with kErrFuseUnavailable and everything else keeps working.
//
// Mounts the hydrating file system at `root` (an existing directory) and returns the connection's
// key. Errors: kErrAlreadyConnected ("sync root already connected"), kErrFuseUnavailable, EBUSY
// when another process serves `root`, ENOENT/ENOTDIR for a missing root.
ovra_core::Result<ConnectionKey> connect_sync_root(const std::filesystem::path& root,
                                                   SyncRootCallbacks callbacks,
                                                   ConnectOptions options = {});

// Fails pending reads with EIO, unmounts and waits for the file-system threads to end.
// kErrNotConnected for a key that is not connected.
ovra_core::Result<void> disconnect_sync_root(ConnectionKey key);

// True while `key` names the live connection.
bool is_connected(ConnectionKey key);

// How many fetch requests of the live connection have not ended yet (a stream goes on to its
// extent after its reader left), counting failed ones until their bytes are given back; 0 without
// a connection.
std::size_t fetches_in_flight();

// True while a program has the file at `path` open through the live mount, as the file system has
// heard of it (the kernel reports a close a moment after the program's close returns). For tests
// and diagnostics.
bool is_open_through_mount(const std::filesystem::path& path);

// For tests on any disk and as any user: fetched content acts as if the disk underneath had room
// for only `bytes` of it (a transfer past that fails with ENOSPC, what a failed fetch gives back is
// room again). nullopt: the disk's own room.
void set_fetch_room_for_testing(std::optional<std::uint64_t> bytes);

// Lazily unmounts a mount at `root` whose server is gone (a process that ended without unmounting;
// any access then fails with "Transport endpoint is not connected"), so the directory underneath is
// reachable again. Does nothing for a live mount or none.
void clear_stale_mount(const std::filesystem::path& root);

// For a process that is about to end at once, without its orderly disconnect: detaches the live
// mount (a lazy unmount, nothing waited for), so the sync folder is not left behind as a dead
// mount. Safe to call from any thread; does nothing without a connection.
void detach_before_abrupt_exit();

// Where the entry at `path` (under the connected sync root) went when a program renamed it, or
// one of its folders, through the mount in the last minutes, following later renames; nullopt
// when nothing moved it away.
std::optional<std::filesystem::path> moved_away(const std::filesystem::path& path);

// The type of the entry at `path`, looked at underneath the live mount when the connection serves
// `path` (the same entry, without a request through the mount; a large tree is walked without
// queueing a request per file and folder), else where it is. `follow`: a final symbolic link is
// followed. not_found when nothing is there (or a folder on the way is no folder), none when it
// cannot be looked at.
std::filesystem::file_type entry_type(const std::filesystem::path& path, bool follow = false);

// The names in the folder `dir` ("." and ".." left out), read underneath the live mount when the
// connection serves `dir`, else where it is. Errors: those of opening the folder.
ovra_core::Result<std::vector<std::string>> entry_names(const std::filesystem::path& dir);

// Whether another program removed the file at `path` (under the connected sync root) through the
// mount in the last minutes, and that removal has not been forgotten since. The program's own
// removals do not count.
bool removed_by_user(const std::filesystem::path& path);
// Forgets such a removal (once the engine has taken it over).
void forget_removal(const std::filesystem::path& path);

// Hands over content for a fetch request: `data` (at most kMaxTransferChunk bytes) belongs at
// `offset` of the file. Bytes already present are left untouched. A placeholder whose identity or
// version tag changed since the request began takes nothing (kErrRequestNotActive). A reader
// waiting for a range returns as soon as its range is present. Errors: kErrNotConnected,
// kErrRequestNotActive (failed, timed out or finished), EINVAL for an oversized piece or a range
// past the end of the file.
ovra_core::Result<void> transfer_data(const OperationInfo& op, std::int64_t offset,
                                      std::string_view data);

// As `transfer_data` for up to kMaxTransferBatch bytes, with one flush and one record update for
// all of them: for read-ahead, where a flush per piece would cost more than the transfer. A reader
// waiting for any of the bytes waits for the whole batch.
//
// Once a request streams (`stream_extent`), its transfers are not flushed one by one: reads take
// the bytes as soon as they are written, and the record claims them once they are flushed, when
// 64 MiB are waiting or when the stream catches up with its end (before it waits or ends). A crash
// in between costs only a second download of those bytes.
ovra_core::Result<void> transfer_batch(const OperationInfo& op, std::int64_t offset,
                                       std::string_view data);

// Read-ahead. A provider may stream past a request's required range: it asks `stream_extent` how
// far to go and transfers on while the answer lies ahead of what it has transferred. Reads of the
// same file move that end further ahead as they come near it (never past the next present byte or
// the end of the file), and a read of absent bytes close behind the stream waits for it instead of
// starting a request of its own; so a file read from start to end is one request. When the stream
// starts a new request later in the same file, the stream's end stops there.
//
// The end (exclusive) up to which the provider of `op` may transfer, once it has transferred
// everything before `cursor`; the first call turns the request into a stream. A provider that has
// caught up with the end waits in this call while the file is open through the mount and was read
// within the last 1.5 s, until a read moves the end on (a program reading slower than the network
// keeps its one stream). An answer not past `cursor` means the stream is complete: the request then
// ends once no read waits on it. Errors: kErrNotConnected, kErrRequestNotActive, or the disk's
// error when what the stream wrote could not be flushed (the request then fails, as a failed
// transfer does).
ovra_core::Result<std::int64_t> stream_extent(const OperationInfo& op, std::int64_t cursor);

// Brings the placeholder of a fetch request that holds nothing yet (no byte present, in sync) to
// another version of its content: its size, last-write time and version tag become these, and
// the request, with every other request of the file, goes on for the new version (ranges past
// the new size are no longer asked for). For a read that came before this program learnt of the
// new version: a placeholder without content holds nothing of the user's, so the read gets the
// current content. Errors: kErrNotConnected, kErrRequestNotActive, kErrNotInSync when the file
// holds content or changes (nothing is touched).
ovra_core::Result<void> follow_version_for_fetch(
    const OperationInfo& op, std::string_view version, std::uint64_t size,
    std::chrono::system_clock::time_point last_write_time);
// Ends a fetch request unsuccessfully: its reader fails with EIO. Pieces already transferred stay.
ovra_core::Result<void> fail_transfer(const OperationInfo& op);

// Records the provider's progress for a fetch request (for diagnostics).
ovra_core::Result<void> report_progress(const OperationInfo& op, std::int64_t total,
                                        std::int64_t completed);

// Allows the dehydration announced by a `DehydrateNotice`; `identity` must be the notice's.
ovra_core::Result<void> ack_dehydrate(const OperationInfo& op, std::string_view identity);

// Drops the content of an in-sync placeholder under the connected sync root after the provider
// acknowledged it (the counterpart of a user's "free up space"). Errors: kErrNotConnected,
// kErrTimedOut when no acknowledgement came, those of `dehydrate_placeholder`.
ovra_core::Result<void> request_dehydrate(const std::filesystem::path& path);

// Progress last reported for a fetch request, as (total, completed); nullopt when not active.
std::optional<std::pair<std::int64_t, std::int64_t>> transfer_progress(const OperationInfo& op);

}  // namespace app::platform
