// The upload job and its resumable chunked upload session.
//
// `upload_file` carries one local file to the server, as a new version of a known item or as a new
// item in a folder. It sends nothing for symbolic links, non-regular files and bytes the server
// already holds; rejects names that cannot exist on Windows; locks the target item for the time of
// the upload (released on every way out); hands the bytes to the session; writes the item's row;
// and records a conflict copy when the server reports one.
//
// The session keeps the server's upload id per local path in table upload_sessions, so a run that
// was interrupted (a failed chunk, a restart) resumes with the chunks the server still misses. A
// stored session the server completed although the job never learnt of it (its answer lost to a
// stop or a crash) is recorded as its item's row at the next run; a change made to the file since
// goes up as that item's new version. A new file whose path has meanwhile got a synced row (an
// earlier upload of it went first) goes up as that item's new version. Without a session to ask,
// a new file whose path holds a never-synced row of an item with the same bytes is recorded as
// that item. The version sent as parent is the one the local copy was synced from, so the server
// keeps a newer version made elsewhere and takes the upload as a conflict copy. The chunk size of
// new sessions follows the throughput of the last large chunk (the engine's shared
// `upload_chunk_size`); the server fixes each session's size, which is checked before any buffer
// is sized by it: a size outside 64 KiB to 64 MiB fails the job ("init upload") and abandons the
// session.
//
// Thread safety: one upload per engine at a time (the job runner runs one job at a time). Blocks
// its thread on the network and the disk; the chunk-size lock is held only for its update.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ovra_api/client.h"
#include "ovra_core/error.h"
#include "ovra_sync/engine.h"

namespace ovra_sync {

// Seams for tests: the monotonic clock that times chunks and the merge wait, and its sleep.
struct UploadOptions {
  ovra_api::WaitClock wait_clock = ovra_api::WaitClock::real();
};

namespace engine {

// Chunk sizes that the shared value stays within, and the least chunk that moves it.
inline constexpr uint64_t kMinUploadChunkSize = 1'048'576;
inline constexpr uint64_t kMaxUploadChunkSize = 67'108'864;
// How long the server may take to merge a completed session.
inline constexpr std::chrono::seconds kMergeLimit{120};
// Lifetime of the lock taken on the target item.
inline constexpr uint32_t kUploadLockTtlSecs = 900;

inline constexpr std::string_view kLockedByOtherText =
    "Datei wird gerade von einem anderen Nutzer bearbeitet — Upload zurückgestellt";
inline constexpr std::string_view kChangedDuringUploadText =
    "local file changed during upload; retrying with the new content";

// One upload job (see above). Success carries nothing the runner uses.
ovra_core::Result<void> upload_file(const Engine& engine, const std::filesystem::path& local_path,
                                    const std::optional<std::string>& target_item_ulid,
                                    const std::optional<std::string>& folder_ulid,
                                    const UploadOptions& options = {});

// Runs `hook` between an upload's look at its file and the file's open; empty: nothing. For tests
// only; not thread-safe.
void set_before_upload_open_hook_for_testing(std::function<void()> hook);

// The shared chunk size after a chunk of `chunk_bytes` took `elapsed`: the old value and the bytes
// per minute at this rate averaged by halves, within [1 MiB, 64 MiB]. Chunks under 1 MiB leave it.
uint64_t adapt_chunk_size(uint64_t old_size, uint64_t chunk_bytes,
                          std::chrono::nanoseconds elapsed);

// `None`, or `Some("text")` with quotes and backslashes escaped: how an optional server text is
// shown in messages.
std::string render_optional(const std::optional<std::string>& text);

}  // namespace engine
}  // namespace ovra_sync
