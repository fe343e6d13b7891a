#include "ovra_sync/internal/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <system_error>
#include <vector>

#include "ovra_api/chunked.h"
#include "ovra_core/log.h"
#include "ovra_core/naming.h"
#include "ovra_core/timestamp.h"
#include "ovra_fs/fsutil.h"
#include "ovra_state/store.h"
#include "ovra_sync/internal/errors.h"
#include "ovra_sync/internal/paths.h"
#include "ovra_sync/local_fs.h"
#include "ovra_sync/mime.h"

namespace ovra_sync::engine {
namespace {

using ovra_api::ApiError;
using ovra_api::UploadState;
using ovra_core::Error;
using ovra_core::Result;
using ovra_core::UniqueFd;

constexpr ovra_core::log::Logger kLog("ovra_sync::engine");

// The least chunk size a server may ask for.
constexpr int64_t kMinServerChunkSize = 65'536;

Error os_error(const std::error_code& ec, const std::filesystem::path& path) {
  return Error::from(ec, path.string() + ": " + ec.message());
}

// What the session needs to know about the file and the job.
struct SessionInput {
  int fd = -1;  // the file, open for reading (open_upload_source)
  std::filesystem::path path;
  std::string path_text;
  std::string name;
  int64_t size = 0;
  std::string digest;
  std::optional<std::string> mime;
  std::optional<std::string> folder_ulid;
  std::optional<std::string> target_item_ulid;
  std::optional<int64_t> parent_version;
  struct stat opened {};                         // the file open as `fd`, when it was opened
  ovra_fs::fsutil::FileFingerprint fingerprint;  // of `path`, files on demand only
};

// Forgets a stored session: on the server and in the store, both best effort.
void abandon(const Engine& engine, const SessionInput& in, const std::string& upload_id) {
  (void)ovra_api::client::cancel_upload(engine.api, upload_id);
  (void)ovra_state::store::delete_upload_session(engine.store, in.path_text);
}

// A chunk the session will never take, however often it is sent.
bool refuses_chunk(const ovra_api::ApiError& error) {
  if (error.is(ovra_api::ApiError::Kind::kShaMismatch)) return true;
  return error.is(ovra_api::ApiError::Kind::kApi) && error.status() == 422;
}

// The bytes already on the server when the session starts, within [0, size].
int64_t done_bytes(const UploadState& state, int64_t size) {
  const auto missing = static_cast<uint64_t>(state.missing_chunks.size());
  const auto chunk = static_cast<uint64_t>(std::max<int64_t>(state.chunk_size_bytes, 0));
  const auto total = static_cast<uint64_t>(std::max<int64_t>(size, 0));
  if (chunk != 0 && missing > total / chunk) return 0;
  return static_cast<int64_t>(total - missing * chunk);
}

// The server fixes the chunk size; a buffer of that size is allocated per chunk, and each chunk is
// one request, so a tiny size would turn a file into a request per few bytes.
Result<void> check_chunk_size(const UploadState& state) {
  if (state.chunk_size_bytes < kMinServerChunkSize ||
      state.chunk_size_bytes > ovra_api::chunked::kMaxChunkSize) {
    return std::unexpected(
        ovra_api::to_error(
            ApiError::other("unusable chunk size " + std::to_string(state.chunk_size_bytes)))
            .context("init upload"));
  }
  return {};
}

// Chunk `index` of the file open as `fd` (the part from index × size, at most size bytes; empty
// past the end), read into `buffer`, which is reused from chunk to chunk.
Result<std::span<const char>> read_chunk_into(int fd, const std::filesystem::path& path,
                                              int64_t index, int64_t chunk_size,
                                              std::vector<char>& buffer) {
  int64_t offset = 0;
  if (index < 0 || __builtin_mul_overflow(index, chunk_size, &offset)) {
    return std::unexpected(ovra_api::to_error(
        ApiError::other("chunk " + std::to_string(index) + " lies beyond any file offset")));
  }
  buffer.resize(static_cast<size_t>(chunk_size));
  size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = ::pread(fd, buffer.data() + filled, buffer.size() - filled,
                              static_cast<off_t>(offset + static_cast<int64_t>(filled)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(std::error_code(errno, std::generic_category()), path));
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  return std::span<const char>(buffer.data(), filled);
}

std::function<void()>& before_open_hook() {
  static std::function<void()> hook;
  return hook;
}

// The file an upload sends, opened once: its digest and every chunk are read from this one
// descriptor, so nothing sent can come from another file than the one opened. It is opened beneath
// the folder that confines it, without following a link on the way or at the file itself: a folder
// on the way swapped for a link (to a copy anywhere) refuses the upload as it refuses every write
// (`is_link_refusal`). None for what is not a regular file.
Result<std::optional<UniqueFd>> open_upload_source(const Engine& engine,
                                                   const std::filesystem::path& path) {
  // Files on demand: the layer's backing file, never the file of this process's own mount.
  if (engine.open_content) {
    auto opened = engine.open_content(path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return std::optional<UniqueFd>(std::move(*opened));
  }
  auto dir = open_local_dir(engine, path.parent_path(), /*make=*/false);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string name = path.filename().string();
  // Non-blocking: a fifo put at the name meanwhile must not hold the job.
  UniqueFd fd(
      ::openat(dir->fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err == ELOOP) {
      if (auto plain = check_local_entry(engine, *dir, name); !plain) {
        return std::unexpected(std::move(plain.error()));
      }
    }
    return std::unexpected(os_error(std::error_code(err, std::generic_category()), path));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(os_error(std::error_code(errno, std::generic_category()), path));
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return std::optional<UniqueFd>(std::move(fd));
}

bool same_content_times(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Whether what was sent may not be what the path holds now: the file opened was written since, or
// the path no longer names it (a save renamed over it, a folder on the way moved or swapped for a
// link), even with the same size and times. Files on demand judge the path itself, as the opened
// file is the layer's backing file.
Result<bool> changed_since_opened(const Engine& engine, const SessionInput& in) {
  struct stat now {};
  if (::fstat(in.fd, &now) != 0 || !same_content_times(now, in.opened)) return true;
  if (engine.open_content) return ovra_fs::fsutil::fingerprint_changed(in.fingerprint, in.path);
  auto dir = open_local_dir(engine, in.path.parent_path(), /*make=*/false);
  if (!dir)
    return is_link_refusal(dir.error()) ? Result<bool>(std::unexpected(std::move(dir.error())))
                                        : Result<bool>(true);
  const std::string name = in.path.filename().string();
  struct stat at {};
  if (::fstatat(dir->fd.get(), name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0) return true;
  return !S_ISREG(at.st_mode) || at.st_dev != in.opened.st_dev || at.st_ino != in.opened.st_ino ||
         !same_content_times(at, in.opened);
}

// The path's stored session with the server's word on it, and the digest of the bytes it carries.
struct StoredSession {
  UploadState state;
  std::string digest;
};

// Whether an error leaves the session's fate unknown for now (the next try may learn it), rather
// than saying the server no longer has it.
bool transient(const ApiError& error) {
  return error.is(ApiError::Kind::kNetwork) || error.is(ApiError::Kind::kRateLimited) ||
         error.is(ApiError::Kind::kUnauthorized) || error.is(ApiError::Kind::kIo) ||
         (error.is(ApiError::Kind::kApi) && error.status() >= 500);
}

// The path's stored session as the server has it now: pending, completed (a merge still running
// is waited for) or failed. None when nothing is stored or the server no longer knows the session
// (then forgotten here too). A session the server completed although the job never learnt of it
// (its answer lost to a stop or a crash) made the file's item already.
Result<std::optional<StoredSession>> stored_session(const Engine& engine, const SessionInput& in,
                                                    const UploadOptions& options) {
  auto stored = ovra_state::store::get_upload_session(engine.store, in.path_text);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::nullopt;
  const ovra_state::UploadSessionRow& row = **stored;
  auto state = ovra_api::client::get_upload(engine.api, row.upload_id);
  if (!state) {
    if (transient(state.error())) {
      return std::unexpected(with_context(std::move(state.error()), "upload status"));
    }
    abandon(engine, in, row.upload_id);
    return std::nullopt;
  }
  if (state->status != "pending" && state->status != "failed" && state->status != "completed") {
    auto merged = ovra_api::client::wait_for_merge(
        engine.api, std::move(*state),
        std::chrono::duration_cast<std::chrono::milliseconds>(kMergeLimit), options.wait_clock);
    if (!merged) return std::unexpected(with_context(std::move(merged.error()), "upload merge"));
    state = std::move(*merged);
  }
  return StoredSession{std::move(*state), row.sha256};
}

// The stored session when it can be resumed: same content, still pending. Any other is forgotten.
std::optional<UploadState> resumable_session(const Engine& engine, const SessionInput& in,
                                             std::optional<StoredSession> stored) {
  if (!stored) return std::nullopt;
  if (stored->digest != in.digest || stored->state.status != "pending") {
    abandon(engine, in, stored->state.upload_id);
    return std::nullopt;
  }
  kLog.info("resuming persisted upload session",
            {{"upload_id", stored->state.upload_id},
             {"missing", static_cast<uint64_t>(stored->state.missing_chunks.size())}});
  return std::move(stored->state);
}

// Files on demand: the server kept an edit as a conflict copy beside `original`, whose row still
// names the same local file. That file now holds the copy's bytes; the original's current version
// goes beside it under its conflict name (the placeholder pass makes it there), rather than a
// second copy of the conflict being made of the user's file at its own name.
void place_original_beside(const Engine& engine, const std::string& original,
                           const std::string& local) {
  if (engine.settings->read([](const EngineSettings& s) { return s.mirror_files; })) return;
  auto row = ovra_state::store::get_item(engine.store, original);
  if (!row || !*row || (*row)->local_path != local) return;
  const std::filesystem::path path(local);
  const std::filesystem::path beside =
      path.parent_path() / ovra_core::naming::conflict_name(path_text(path.filename()), original);
  const auto& folder = (*row)->folder_ulid;
  if (auto moved = ovra_state::store::move_item(
          engine.store, original, path_text(beside), (*row)->name,
          folder ? std::optional<std::string_view>(*folder) : std::nullopt);
      !moved) {
    kLog.warn("the server's version could not be given a place beside the conflict",
              {{"ulid", original}, {"error", moved.error().outermost_message()}});
  }
}

// What a completed session made: the item's row (the bytes it carried: `digest`, `size`) at the
// job's path, and the conflict when the server kept them as a conflict copy. `mtime_unix` 0 says
// the file may have changed since, so only its digest can tell it unchanged.
Result<void> record_completed(const Engine& engine, const UploadState& state,
                              const std::filesystem::path& local_path, const std::string& name,
                              const std::optional<std::string>& folder_ulid,
                              const std::string& digest, int64_t size, int64_t mtime_unix) {
  const std::string local = path_text(local_path);
  const bool conflict = state.was_conflict.value_or(false);
  const auto& original = state.original_item_ulid;
  // First, so that no two rows ever name the file at once.
  if (conflict && state.item && original && *original != state.item->ulid) {
    place_original_beside(engine, *original, local);
  }
  if (state.item) {
    const ovra_api::Item& item = *state.item;
    ovra_state::ItemRow row;
    row.ulid = item.ulid;
    // The name as the file system holds it; empty when it is not valid text.
    row.name = name == local_path.filename().native() ? name : std::string();
    row.folder_ulid = folder_ulid;
    row.local_path = local;
    row.version_number = state.version_number.value_or(item.version_number);
    row.sha256 = digest;
    row.size = size;
    row.mtime_unix = mtime_unix;
    row.updated_at = engine.clock();
    if (auto written = ovra_state::store::upsert_item(engine.store, row); !written) {
      return written;
    }
    // The file's bytes rest on this version now, also for an edit made since they were read.
    if (!conflict && engine.uploaded_version) {
      engine.uploaded_version(local_path, item.ulid, row.version_number, digest);
    }
  }
  if (conflict) {
    kLog.warn("upload became a conflict copy, original_item_ulid=" + render_optional(original));
    if (state.item) {
      (void)ovra_state::store::add_conflict(
          engine.store, state.item->ulid, state.item->name,
          original ? std::optional<std::string_view>(*original) : std::nullopt, local);
      refresh_open_conflicts(engine);
    }
  }
  return {};
}

// A new file's upload whose item the server may already have made: the row the start-up wrote
// at this path for an item of the same folder, never synced (no digest), when the item's current
// version holds the file's bytes. Records the row as synced; true when it did.
Result<bool> adopt_placed_item(const Engine& engine, const SessionInput& in,
                               const std::optional<std::string>& folder_ulid) {
  auto placed = ovra_state::store::get_item_by_path(engine.store, in.path_text);
  if (!placed) return std::unexpected(std::move(placed.error()));
  if (!*placed || (*placed)->sha256 || (*placed)->folder_ulid != folder_ulid) return false;
  ovra_state::ItemRow row = std::move(**placed);
  auto versions = ovra_api::client::list_versions(engine.api, row.ulid);
  if (!versions) return false;
  auto current = std::find_if(versions->begin(), versions->end(),
                              [](const ovra_api::ItemVersion& v) { return v.is_current; });
  if (current == versions->end() || current->sha256 != in.digest) return false;
  kLog.info("server already holds these bytes under this name — recording it, skipping upload",
            {{"item", row.ulid}, {"path", in.path_text}});
  row.version_number = current->version_number;
  row.sha256 = in.digest;
  row.size = in.size;
  row.mtime_unix = ovra_core::timestamp::to_unix_seconds(engine.clock());
  row.updated_at = engine.clock();
  if (auto written = ovra_state::store::upsert_item(engine.store, row); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return true;
}

Result<UploadState> run_session(const Engine& engine, const SessionInput& in,
                                const UploadOptions& options, std::optional<StoredSession> stored) {
  std::optional<UploadState> state = resumable_session(engine, in, std::move(stored));
  if (!state) {
    ovra_api::CreateUploadRequest request;
    request.filename = in.name;
    request.size = in.size;
    request.sha256 = in.digest;
    request.mime = in.mime;
    request.folder_ulid = in.folder_ulid;
    request.target_item_ulid = in.target_item_ulid;
    request.parent_version_id = in.parent_version;
    request.chunk_size = static_cast<int64_t>(std::min<uint64_t>(
        upload_chunk_size(engine), static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
    auto created = ovra_api::client::create_upload(engine.api, request);
    if (!created) return std::unexpected(with_context(std::move(created.error()), "init upload"));
    (void)ovra_state::store::upsert_upload_session(
        engine.store, {in.path_text, created->upload_id, in.digest, engine.clock()});
    state = std::move(*created);
  }
  if (auto ok = check_chunk_size(*state); !ok) {
    // Resuming it could never work either.
    abandon(engine, in, state->upload_id);
    return std::unexpected(std::move(ok.error()));
  }

  set_current_transfer(engine, in.name, "up", done_bytes(*state, in.size), in.size);

  // One buffer for the whole session: a fresh one per chunk would fault in up to 64 MiB of new
  // pages every time.
  std::vector<char> buffer;
  for (const int64_t index : state->missing_chunks) {
    // The session stays on the server and in the store: the next run resumes it.
    if (engine.stop.stop_requested()) return ovra_core::fail("upload stopped: shutting down");
    auto chunk = read_chunk_into(in.fd, in.path, index, state->chunk_size_bytes, buffer);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    const auto started = options.wait_clock.now();
    auto sent = ovra_api::client::upload_chunk(engine.api, state->upload_id, index, *chunk);
    if (!sent) {
      // Refused for what the chunk is (its size or digest against the session's): the file is
      // not what the session was made for (it grew while being hashed), and resuming it could
      // never work. The next run starts a new session from the file as it is then.
      if (refuses_chunk(sent.error())) abandon(engine, in, state->upload_id);
      return std::unexpected(
          with_context(std::move(sent.error()), "upload chunk " + std::to_string(index)));
    }
    const auto elapsed = options.wait_clock.now() - started;
    const auto bytes = static_cast<uint64_t>(chunk->size());
    if (bytes >= kMinUploadChunkSize) {
      engine.upload_chunk_size->write([&](uint64_t& shared) {
        shared = adapt_chunk_size(shared, bytes,
                                  std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
      });
    }
    add_transferred_bytes(engine, bytes);
  }

  auto changed = changed_since_opened(engine, in);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed) return ovra_core::fail(std::string(kChangedDuringUploadText));
  auto completed = ovra_api::client::complete_upload(engine.api, state->upload_id);
  if (!completed) {
    return std::unexpected(with_context(std::move(completed.error()), "complete upload"));
  }
  auto merged = ovra_api::client::wait_for_merge(
      engine.api, std::move(*completed),
      std::chrono::duration_cast<std::chrono::milliseconds>(kMergeLimit), options.wait_clock);
  if (!merged) return std::unexpected(with_context(std::move(merged.error()), "upload merge"));
  return std::move(*merged);
}

// The version the local copy rests on: the newest one up to the row's that holds the bytes the
// row last synced. A refresh may have moved the row's number on to a version never fetched; a row
// without a digest has its number taken as it is.
int64_t synced_version(const ovra_state::ItemRow& row,
                       const std::vector<ovra_api::ItemVersion>& versions) {
  if (!row.sha256) return row.version_number;
  std::optional<int64_t> best;
  for (const ovra_api::ItemVersion& v : versions) {
    if (v.version_number > row.version_number || v.sha256 != *row.sha256) continue;
    if (!best || v.version_number > *best) best = v.version_number;
  }
  return best.value_or(row.version_number);
}

// The placeholder at `path` when it stands for an item whose row does not record this path (none
// for a file that is no placeholder, or its item's own copy).
Result<std::optional<PlaceholderOf>> foreign_placeholder(const Engine& engine,
                                                         const std::filesystem::path& path) {
  if (!engine.placeholder_item) return std::nullopt;
  std::optional<PlaceholderOf> placeholder = engine.placeholder_item(path);
  if (!placeholder) return std::nullopt;
  auto row = ovra_state::store::get_item_by_path(engine.store, path_text(path));
  if (!row) return std::unexpected(std::move(row.error()));
  if (*row && (*row)->ulid == placeholder->item_ulid) return std::nullopt;
  return placeholder;
}

// Releases the lock taken by this job, once, whatever way the job ends.
class LockRelease {
 public:
  LockRelease(const Engine& engine, const std::optional<std::string>& item)
      : engine_(engine), held_(item.has_value()), item_(item.value_or(std::string())) {}
  LockRelease(const LockRelease&) = delete;
  LockRelease& operator=(const LockRelease&) = delete;
  ~LockRelease() { release(); }
  void release() {
    if (!held_) return;
    held_ = false;
    (void)ovra_api::client::unlock_item(engine_.api, item_);
  }

 private:
  const Engine& engine_;
  bool held_;
  std::string item_;
};

// The item an upload was queued for, as the server has it now; none (and the file goes up as a new
// item) when the server deleted it after the job was queued: a job naming a gone item would be
// refused for good. Its row goes with it, so the new item's row takes the path.
ovra_api::ApiResult<ovra_api::Item> look_up_target(const Engine& engine, const SessionInput& in,
                                                   std::optional<std::string>& target_ulid) {
  auto item = ovra_api::client::get_item(engine.api, *target_ulid);
  if (item || !item.error().is(ApiError::Kind::kNotFound)) return item;
  kLog.info("the upload's item is gone on the server — sending the file as a new item",
            {{"item", *target_ulid}, {"path", in.path_text}});
  (void)ovra_state::store::delete_item(engine.store, *target_ulid);
  target_ulid.reset();
  return item;
}

// What of a file goes up.
enum class Sendable {
  kNothing,      // no file of the user's (the engine's own, a link, no regular file), or in sync
  kFile,         // the file's content
  kForeignCopy,  // a placeholder of another item, whose content goes up as this file's
};

// Whether the file at `local_path` has content to send. A placeholder in sync holds its item's
// bytes, which the server has: nothing to send, and reading one still waiting for its bytes would
// upload holes. Unless its item is recorded elsewhere: then it is that item's copy under a name
// the server does not know (a rename the server refused), and its content goes up, fetched where
// it lacks it. Fails, for a later try, while the content cannot be had or looked at.
Result<Sendable> sendable_content(const Engine& engine, const std::filesystem::path& local_path) {
  if (is_engine_name(local_path)) {
    kLog.debug("not uploading a file of the engine's own", {{"path", path_text(local_path)}});
    return Sendable::kNothing;
  }
  std::error_code ec;
  const auto link_status = std::filesystem::symlink_status(local_path, ec);
  if (ec) return std::unexpected(os_error(ec, local_path));
  if (std::filesystem::is_symlink(link_status)) {
    kLog.info("skipping symlink — symlinks are not synced", {{"path", path_text(local_path)}});
    return Sendable::kNothing;
  }
  const auto file_status = std::filesystem::status(local_path, ec);
  if (ec) return std::unexpected(os_error(ec, local_path));
  if (!std::filesystem::is_regular_file(file_status)) return Sendable::kNothing;
  if (!engine.has_local_content || engine.has_local_content(local_path)) return Sendable::kFile;
  if (engine.local_change) {
    const std::optional<bool> changed = engine.local_change(local_path);
    // A file changed locally whose missing bytes nothing fetches yet: tried again later, so the
    // change is neither read with its holes nor dropped.
    if (changed == true) {
      return ovra_core::fail("content of a changed file not available yet: " +
                             path_text(local_path));
    }
    // No placeholder either: the file could not be looked at (unreadable, out of reach). It
    // was not sent, so the job is not done.
    if (!changed) {
      return ovra_core::fail("content of the file cannot be looked at: " + path_text(local_path));
    }
  }
  auto foreign = foreign_placeholder(engine, local_path);
  if (!foreign) return std::unexpected(std::move(foreign.error()));
  if (!*foreign) {
    kLog.debug("content not present locally, not uploading", {{"path", path_text(local_path)}});
    return Sendable::kNothing;
  }
  if (!(*foreign)->readable) {
    return ovra_core::fail("content of the file cannot be fetched now: " + path_text(local_path));
  }
  kLog.info("placeholder of an item recorded elsewhere — sending its content",
            {{"path", path_text(local_path)}, {"item", (*foreign)->item_ulid}});
  return Sendable::kForeignCopy;
}

// What the session needs of the file open as `fd`: its size and status as opened, its digest, its
// name (which the server must accept) and MIME type, and the folder it goes to.
Result<SessionInput> session_input(const Engine& engine, const std::filesystem::path& local_path,
                                   const UniqueFd& fd,
                                   const std::optional<std::string>& folder_ulid) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(os_error(std::error_code(errno, std::generic_category()), local_path));
  }
  SessionInput in;
  in.fd = fd.get();
  in.path = local_path;
  in.path_text = path_text(local_path);
  in.size = static_cast<int64_t>(std::max<off_t>(st.st_size, 0));
  in.opened = st;
  if (engine.open_content) in.fingerprint = ovra_fs::fsutil::file_fingerprint(local_path);
  auto digest = ovra_api::chunked::sha256_fd(fd.get(), local_path);
  if (!digest) return std::unexpected(ovra_api::to_error(std::move(digest.error())));
  in.digest = std::move(*digest);

  in.name = path_text(local_path.filename());
  if (auto valid = ovra_core::naming::validate_name(in.name); !valid) {
    return ovra_core::fail(valid.error());
  }
  if (auto mime = mime::type_for_name(in.name)) in.mime = std::string(*mime);
  in.folder_ulid = folder_ulid;
  return in;
}

// The item an upload goes up as, while it is being settled.
struct UploadTarget {
  std::optional<StoredSession> stored;  // the last run's session of this path, to resume
  std::optional<std::string> ulid;      // none: a new item
  std::optional<ovra_api::ApiResult<ovra_api::Item>> item;  // the server's answer, once asked
};

// The last run's session may have gone through on the server unrecorded: its item is this file's.
// It is recorded (only while the path still holds the file read: a save renamed over it meanwhile
// goes up on the next try) and forgotten. True when that is all; else only the change made since
// still has to go up, as that item's new version, which `target` then names.
Result<bool> record_earlier_completion(const Engine& engine, const SessionInput& in,
                                       const std::filesystem::path& local_path,
                                       UploadTarget& target) {
  if (!target.stored || target.stored->state.status != "completed") return false;
  const StoredSession& done = *target.stored;
  const bool unchanged = done.digest == in.digest;
  if (unchanged) {
    auto changed = changed_since_opened(engine, in);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed) return ovra_core::fail(std::string(kChangedDuringUploadText));
  }
  kLog.info(unchanged ? "upload went through before the stop — recording it"
                      : "upload went through before the stop, the file changed since — "
                        "sending the change",
            {{"upload_id", done.state.upload_id}, {"path", in.path_text}});
  const int64_t sent = done.state.total_size_bytes.value_or(unchanged ? in.size : -1);
  const int64_t mtime =
      unchanged ? ovra_core::timestamp::to_unix_seconds(engine.clock()) : int64_t{0};
  if (auto recorded = record_completed(engine, done.state, local_path, in.name, in.folder_ulid,
                                       done.digest, sent, mtime);
      !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  (void)ovra_state::store::delete_upload_session(engine.store, in.path_text);
  if (unchanged) return true;
  if (done.state.item) target.ulid = done.state.item->ulid;
  target.stored.reset();
  return false;
}

// Settles the item the file goes up as. A queued item the server deleted since is dropped (the
// file goes up as a new item); a file queued as new whose path an upload has made an item of since
// goes up as that item's new version, never a second item; with no session to ask either, an item
// the start-up placed at this path holding exactly these bytes is adopted as this file's. A session
// begun for another target is abandoned. True when nothing is left to send.
Result<bool> settle_target(const Engine& engine, const SessionInput& in, UploadTarget& target) {
  if (target.ulid) {
    target.item = look_up_target(engine, in, target.ulid);
    if (!target.ulid) {
      target.item.reset();
      if (target.stored) abandon(engine, in, target.stored->state.upload_id);
      target.stored.reset();
    }
  }
  if (!target.ulid) {
    auto synced = ovra_state::store::get_item_by_path(engine.store, in.path_text);
    if (!synced) return std::unexpected(std::move(synced.error()));
    if (*synced && (*synced)->sha256) {
      target.ulid = (*synced)->ulid;
      // A session begun for a new file would still make one.
      if (target.stored) abandon(engine, in, target.stored->state.upload_id);
      target.stored.reset();
    }
  }
  if (!target.stored && !target.ulid) {
    // Anything but an adopted item is left to the server's rule for a name that is taken.
    return adopt_placed_item(engine, in, in.folder_ulid);
  }
  return false;
}

// The row of an item whose current version on the server holds the file's bytes.
ovra_state::ItemRow repaired_row(const Engine& engine, const SessionInput& in,
                                 const std::string& ulid, const ovra_api::Item& item,
                                 int64_t version) {
  const UtcTime now = engine.clock();
  ovra_state::ItemRow repaired;
  repaired.ulid = ulid;
  repaired.name = item.name;
  repaired.folder_ulid = item.folder_ulid;
  repaired.local_path = in.path_text;
  repaired.version_number = version;
  repaired.sha256 = in.digest;
  repaired.size = in.size;
  repaired.mtime_unix = ovra_core::timestamp::to_unix_seconds(now);
  if (item.lock) repaired.locked_by_user_id = item.lock->locked_by.id;
  repaired.updated_at = now;
  return repaired;
}

// Against the target as the server has it (asked now unless `target.item` holds the answer): true,
// nothing to send, when its row is in sync with these bytes, or when its current version holds
// them (the row is repaired). Else sets the version the edit rests on in `in`. A failed look-up
// leaves both to the upload.
bool target_holds_file(const Engine& engine, const std::filesystem::path& local_path,
                       SessionInput& in, UploadTarget& target) {
  const std::string& ulid = *target.ulid;
  if (!target.item) target.item = ovra_api::client::get_item(engine.api, ulid);
  const auto& item = *target.item;
  if (!item) return false;
  auto row = ovra_state::store::get_item(engine.store, ulid);
  if (row && *row && (*row)->version_number == item->version_number && (*row)->sha256 &&
      *(*row)->sha256 == in.digest) {
    return true;
  }
  // Without a row the file rests on what the server holds now.
  in.parent_version = item->version_number;
  if (row && *row) in.parent_version = (*row)->version_number;
  // The row cannot tell which version the edit rests on: a refresh moves its number to versions
  // never fetched, and its digest stays that of the last upload when a newer version was read
  // since. The file can: a placeholder keeps the version its bytes are of.
  std::optional<int64_t> rests_on;
  if (row && *row && engine.local_version) rests_on = engine.local_version(local_path);
  if (rests_on) in.parent_version = *rests_on;
  auto versions = ovra_api::client::list_versions(engine.api, ulid);
  if (!versions) return false;
  if (row && *row && !rests_on) in.parent_version = synced_version(**row, *versions);
  auto current = std::find_if(versions->begin(), versions->end(),
                              [](const ovra_api::ItemVersion& v) { return v.is_current; });
  // Still the bytes of the version the file rests on, however its times look (a rename while
  // nothing was mounted moves the change time): no edit to send; the newer version reaches the
  // file as any other does.
  if (rests_on && current != versions->end() && current->version_number != *rests_on &&
      std::any_of(versions->begin(), versions->end(), [&](const ovra_api::ItemVersion& v) {
        return v.version_number == *rests_on && v.sha256 == in.digest;
      })) {
    kLog.info("file still holds the version it rests on — nothing to upload",
              {{"item", ulid}, {"version", *rests_on}});
    return true;
  }
  if (current == versions->end() || current->sha256 != in.digest) return false;
  kLog.info("server already holds these bytes — repairing index, skipping upload",
            {{"item", ulid}, {"version", current->version_number}});
  (void)ovra_state::store::upsert_item(
      engine.store, repaired_row(engine, in, ulid, *item, current->version_number));
  return true;
}

// Locks the target for the upload. Returns the item locked; none when the lock could not be taken
// for another reason than another's lock (the upload goes without one). An item another holds
// fails the attempt.
Result<std::optional<std::string>> lock_for_upload(const Engine& engine, const std::string& ulid) {
  auto lock = ovra_api::client::lock_item(engine.api, ulid, kUploadLockTtlSecs);
  if (lock) return ulid;
  if (lock.error().is(ApiError::Kind::kLocked)) {
    // Deliberately without the API error as cause: the runner then retries with its general
    // ladder (25 s, 125 s, ...) rather than the fixed lock delay, so an item held for hours is
    // not given up after ten quick tries.
    return std::unexpected(ovra_core::Error(std::string(kLockedByOtherText)));
  }
  kLog.debug("lock not acquired, uploading without lock", {{"error", lock.error().message()}});
  return std::nullopt;
}

// Runs the session (resuming `stored`) with the lock held, then records the result. The session
// is forgotten only once its result is recorded: a run that stops in between finds the session
// completed and records it then. A foreign copy's placeholder stands for the item it became from
// now on (else the server's later versions of it would never reach it, and its content would be
// fetched from the other item).
Result<void> send_and_record(const Engine& engine, const SessionInput& in,
                             const UploadOptions& options, std::optional<StoredSession> stored,
                             const std::optional<std::string>& locked_item, bool foreign_copy) {
  LockRelease release(engine, locked_item);
  auto final_state = run_session(engine, in, options, std::move(stored));
  release.release();
  if (!final_state) return std::unexpected(std::move(final_state.error()));

  if (final_state->status != "completed") {
    (void)ovra_state::store::delete_upload_session(engine.store, in.path_text);
    return ovra_core::fail("upload not completed: " + render_optional(final_state->error_code));
  }
  auto recorded =
      record_completed(engine, *final_state, in.path, in.name, in.folder_ulid, in.digest, in.size,
                       ovra_core::timestamp::to_unix_seconds(engine.clock()));
  if (!recorded) return recorded;
  (void)ovra_state::store::delete_upload_session(engine.store, in.path_text);
  if (foreign_copy && final_state->item && engine.adopt_local_copy) {
    (void)engine.adopt_local_copy(
        in.path, final_state->item->ulid,
        final_state->version_number.value_or(final_state->item->version_number));
  }
  return {};
}

}  // namespace

uint64_t adapt_chunk_size(uint64_t old_size, uint64_t chunk_bytes,
                          std::chrono::nanoseconds elapsed) {
  if (chunk_bytes < kMinUploadChunkSize) return old_size;
  const double secs = std::max(static_cast<double>(elapsed.count()) / 1e9, 0.001);
  const double sample = static_cast<double>(chunk_bytes) * (60.0 / secs);
  const double next = static_cast<double>(old_size) * 0.5 + sample * 0.5;
  uint64_t whole = 0;
  if (std::isnan(next) || next <= 0.0) {
    whole = 0;
  } else if (next >= 9'223'372'036'854'775'807.0) {
    whole = 9'223'372'036'854'775'807ULL;
  } else {
    whole = static_cast<uint64_t>(next);
  }
  return std::clamp(whole, kMinUploadChunkSize, kMaxUploadChunkSize);
}

void set_before_upload_open_hook_for_testing(std::function<void()> hook) {
  before_open_hook() = std::move(hook);
}

std::string render_optional(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (char c : *text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\")";
  return out;
}

Result<void> upload_file(const Engine& engine, const std::filesystem::path& local_path,
                         const std::optional<std::string>& target_item_ulid,
                         const std::optional<std::string>& folder_ulid,
                         const UploadOptions& options) {
  auto sendable = sendable_content(engine, local_path);
  if (!sendable) return std::unexpected(std::move(sendable.error()));
  if (*sendable == Sendable::kNothing) return {};
  if (const auto& hook = before_open_hook()) hook();
  auto source = open_upload_source(engine, local_path);
  if (!source) return std::unexpected(std::move(source.error()));
  if (!*source) return {};
  auto input = session_input(engine, local_path, **source, folder_ulid);
  if (!input) return std::unexpected(std::move(input.error()));
  SessionInput& in = *input;

  UploadTarget target;
  target.ulid = target_item_ulid;
  auto stored = stored_session(engine, in, options);
  if (!stored) return std::unexpected(std::move(stored.error()));
  target.stored = std::move(*stored);
  if (auto done = record_earlier_completion(engine, in, local_path, target); !done || *done) {
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  }
  if (auto done = settle_target(engine, in, target); !done || *done) {
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  }
  in.target_item_ulid = target.ulid;

  std::optional<std::string> locked_item;
  if (target.ulid) {
    if (target_holds_file(engine, local_path, in, target)) return {};
    auto locked = lock_for_upload(engine, *target.ulid);
    if (!locked) return std::unexpected(std::move(locked.error()));
    locked_item = std::move(*locked);
  }
  return send_and_record(engine, in, options, std::move(target.stored), locked_item,
                         *sendable == Sendable::kForeignCopy);
}

}  // namespace ovra_sync::engine
