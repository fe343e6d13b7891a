// The download job: brings one server item into its local folder.
//
// One call is one attempt. It fetches the item's record, works out the local target (sanitised
// name; a name already held, ignoring case, by another mirrored item gets a conflict name), and
// streams the content into the partial file ".ovra.part.<ulid>.v<version>" beside the target,
// resuming a partial left by an earlier attempt (or an earlier run of the program) with a ranged
// request. The finished partial is checked (length, and SHA-256 against the digest the server
// announces), forced to disk and renamed over the target in one step; then the item's row is
// written with the digest of the file now on disk. The watcher ignores the target only for a few
// seconds from the rename on, never while the body streams in or the job waits for a retry: a
// user's save in that time must reach the upload side.
//
// A target that holds a local edit is never overwritten: when the item's row records a synced
// copy at the target and the file there no longer matches it, the attempt fails and the file is
// left for the upload side. A file the row records nothing about is the user's (unsynced_file.h):
// it is adopted when it holds the server's bytes, else kept, and the server's copy lands beside it
// under its conflict name and is recorded as a conflict. A user's file never stays under the
// partial's name: where the swap back of a save found after the swap fails, or another rename in
// between leaves a user's file there, or a stop comes between the two, that file goes beside the
// target under the conflict name and is recorded as a conflict.
//
// Thread safety: one attempt per item at a time (the job runner runs one job at a time). Blocks
// its thread on the network and the disk; no engine lock is held across either. The SHA-256 is
// computed on a helper thread of the attempt while the body streams in; it ends with the attempt.
//
// Public API of ovra-sync: what the application, the end-to-end tests and the benchmarks use.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "ovra_core/error.h"
#include "ovra_sync/engine.h"

namespace ovra_sync::engine {

// Text of the attempt that finds a local edit at the target.
inline constexpr std::string_view kLocalEditKept =
    "local file changed since the last sync; not overwriting it";

// One download attempt (see above).
ovra_core::Result<void> download_item(const Engine& engine, std::string_view item_ulid);

// Deletes the item's partial files (every version) where its downloads put them: beside the
// item's stored path, in its folder's directory and in the sync root. For a download job that has
// failed for the last time; its bytes could never be finished. Failures are ignored. A user's
// file that a stopped swap left under a partial's name is kept first (`recover_interrupted_swap`);
// while it cannot be, nothing is deleted.
void discard_partials(const Engine& engine, std::string_view item_ulid);

// The store key under which a swap of a download with a target already there is remembered from
// just before the swap until it has settled.
inline constexpr std::string_view kDownloadSwapKey = "download_swap";

// Settles a swap that a stop interrupted (see `kDownloadSwapKey`): the partial's name then holds
// what the target held. The download's own bytes stay for resuming, the synced copy the download
// replaced (the item row's digest) is deleted, and anything else is a user's file: it goes beside
// the target under the conflict name and is recorded as a conflict. False while such a file is
// still there (it could not be read or moved, or the store could not be read); the next call
// tries again. Called at each start, before each download attempt and before partials are
// discarded.
bool recover_interrupted_swap(const Engine& engine);

// Runs `hook` between a download's swap with a target changed meanwhile and the swap back; empty:
// nothing. For tests only; not thread-safe.
void set_between_swaps_hook_for_testing(std::function<void()> hook);

// Runs `hook(offset, length)` on the writing thread each time a download has the kernel start the
// disk's writes of bytes it wrote; empty: nothing. For tests only; set it while no download runs.
void set_write_behind_hook_for_testing(std::function<void(uint64_t, uint64_t)> hook);

// The first byte of a 206 reply from its Content-Range value: "bytes <start>-...", visible ASCII,
// start an unsigned decimal number (leading "+" allowed). None when it cannot be read.
std::optional<uint64_t> content_range_start(std::string_view value);

}  // namespace ovra_sync::engine
