#include "ovra_sync/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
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
#include "ovra_sync/errors.h"
#include "ovra_sync/mime.h"
#include "ovra_sync/paths.h"

namespace ovra_sync::engine {
namespace {

using ovra_api::ApiError;
using ovra_api::UploadState;
using ovra_core::Error;
using ovra_core::Result;

constexpr ovra_core::log::Logger kLog("ovra_sync::engine");

// The least chunk size a server may ask for.
constexpr int64_t kMinServerChunkSize = 65'536;

Error os_error(const std::error_code& ec, const std::filesystem::path& path) {
  return Error::from(ec, path.string() + ": " + ec.message());
}

// What the session needs to know about the file and the job.
struct SessionInput {
  std::filesystem::path path;
  std::string path_text;
  std::string name;
  int64_t size = 0;
  std::string digest;
  std::optional<std::string> mime;
  std::optional<std::string> folder_ulid;
  std::optional<std::string> target_item_ulid;
  std::optional<int64_t> parent_version;
  ovra_fs::fsutil::FileFingerprint fingerprint;
};

// Forgets a stored session: on the server and in the store, both best effort.
void abandon(const Engine& engine, const SessionInput& in, const std::string& upload_id) {
  (void)ovra_api::client::cancel_upload(engine.api, upload_id);
  (void)ovra_state::store::delete_upload_session(engine.store, in.path_text);
}

// The stored session of the path when it can be resumed: same content, still pending.
std::optional<UploadState> resumable_session(const Engine& engine, const SessionInput& in) {
  auto stored = ovra_state::store::get_upload_session(engine.store, in.path_text);
  if (!stored || !*stored) return std::nullopt;
  const ovra_state::UploadSessionRow& row = **stored;
  if (row.sha256 != in.digest) {
    abandon(engine, in, row.upload_id);
    return std::nullopt;
  }
  auto state = ovra_api::client::get_upload(engine.api, row.upload_id);
  if (!state || state->status != "pending") {
    abandon(engine, in, row.upload_id);
    return std::nullopt;
  }
  kLog.info("resuming persisted upload session",
            {{"upload_id", state->upload_id},
             {"missing", static_cast<uint64_t>(state->missing_chunks.size())}});
  return std::move(*state);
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

// Chunk `index` of the file (the part from index × size, at most size bytes; empty past the end),
// read into `buffer`, which is reused from chunk to chunk. The file is opened anew each time.
Result<std::span<const char>> read_chunk_into(const std::filesystem::path& path, int64_t index,
                                              int64_t chunk_size, std::vector<char>& buffer) {
  int64_t offset = 0;
  if (index < 0 || __builtin_mul_overflow(index, chunk_size, &offset)) {
    return std::unexpected(ovra_api::to_error(
        ApiError::other("chunk " + std::to_string(index) + " lies beyond any file offset")));
  }
  ovra_fs::fsutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error(std::error_code(errno, std::generic_category()), path));
  buffer.resize(static_cast<size_t>(chunk_size));
  size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = ::pread(fd.get(), buffer.data() + filled, buffer.size() - filled,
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

Result<UploadState> run_session(const Engine& engine, const SessionInput& in,
                                const UploadOptions& options) {
  std::optional<UploadState> state = resumable_session(engine, in);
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
    auto chunk = read_chunk_into(in.path, index, state->chunk_size_bytes, buffer);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    const auto started = options.wait_clock.now();
    auto sent = ovra_api::client::upload_chunk(engine.api, state->upload_id, index, *chunk);
    if (!sent) {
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

  if (ovra_fs::fsutil::fingerprint_changed(in.fingerprint, in.path)) {
    return ovra_core::fail(std::string(kChangedDuringUploadText));
  }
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
  std::error_code ec;
  const auto link_status = std::filesystem::symlink_status(local_path, ec);
  if (ec) return std::unexpected(os_error(ec, local_path));
  if (std::filesystem::is_symlink(link_status)) {
    kLog.info("skipping symlink — symlinks are not synced", {{"path", path_text(local_path)}});
    return {};
  }
  const auto file_status = std::filesystem::status(local_path, ec);
  if (ec) return std::unexpected(os_error(ec, local_path));
  if (!std::filesystem::is_regular_file(file_status)) return {};
  if (engine.has_local_content && !engine.has_local_content(local_path)) {
    // A placeholder still waiting for its bytes is not a local edit: reading it would upload holes.
    kLog.debug("content not present locally, not uploading", {{"path", path_text(local_path)}});
    return {};
  }
  const auto size = std::filesystem::file_size(local_path, ec);
  if (ec) return std::unexpected(os_error(ec, local_path));

  SessionInput in;
  in.path = local_path;
  in.path_text = path_text(local_path);
  in.size = static_cast<int64_t>(std::min<uintmax_t>(size, std::numeric_limits<int64_t>::max()));
  in.fingerprint = ovra_fs::fsutil::file_fingerprint(local_path);
  auto digest = ovra_api::chunked::sha256_file(local_path);
  if (!digest) return std::unexpected(ovra_api::to_error(std::move(digest.error())));
  in.digest = std::move(*digest);

  in.name = path_text(local_path.filename());
  if (auto valid = ovra_core::naming::validate_name(in.name); !valid) {
    return ovra_core::fail(valid.error());
  }
  if (auto mime = mime::type_for_name(in.name)) in.mime = std::string(*mime);
  in.folder_ulid = folder_ulid;
  in.target_item_ulid = target_item_ulid;

  std::optional<std::string> locked_item;
  if (target_item_ulid) {
    const std::string& target = *target_item_ulid;
    if (auto item = ovra_api::client::get_item(engine.api, target)) {
      auto row = ovra_state::store::get_item(engine.store, target);
      if (row && *row && (*row)->version_number == item->version_number && (*row)->sha256 &&
          *(*row)->sha256 == in.digest) {
        return {};  // already in sync
      }
      if (auto versions = ovra_api::client::list_versions(engine.api, target)) {
        auto current = std::find_if(versions->begin(), versions->end(),
                                    [](const ovra_api::ItemVersion& v) { return v.is_current; });
        if (current != versions->end() && current->sha256 == in.digest) {
          kLog.info("server already holds these bytes — repairing index, skipping upload",
                    {{"item", target}, {"version", current->version_number}});
          const UtcTime now = engine.clock();
          ovra_state::ItemRow repaired;
          repaired.ulid = target;
          repaired.name = item->name;
          repaired.folder_ulid = item->folder_ulid;
          repaired.local_path = in.path_text;
          repaired.version_number = current->version_number;
          repaired.sha256 = in.digest;
          repaired.size = in.size;
          repaired.mtime_unix = ovra_core::timestamp::to_unix_seconds(now);
          if (item->lock) repaired.locked_by_user_id = item->lock->locked_by.id;
          repaired.updated_at = now;
          (void)ovra_state::store::upsert_item(engine.store, repaired);
          return {};
        }
      }
      in.parent_version = item->version_number;
    }

    auto lock = ovra_api::client::lock_item(engine.api, target, kUploadLockTtlSecs);
    if (lock) {
      locked_item = target;
    } else if (lock.error().is(ApiError::Kind::kLocked)) {
      // Deliberately without the API error as cause: the runner then retries with its general
      // ladder (25 s, 125 s, ...) rather than the fixed lock delay, so an item held for hours is
      // not given up after ten quick tries.
      return std::unexpected(ovra_core::Error(std::string(kLockedByOtherText)));
    } else {
      kLog.debug("lock not acquired, uploading without lock", {{"error", lock.error().message()}});
    }
  }

  LockRelease release(engine, locked_item);
  auto final_state = run_session(engine, in, options);
  release.release();
  if (!final_state) return std::unexpected(std::move(final_state.error()));
  (void)ovra_state::store::delete_upload_session(engine.store, in.path_text);

  if (final_state->status != "completed") {
    return ovra_core::fail("upload not completed: " + render_optional(final_state->error_code));
  }
  const UtcTime now = engine.clock();
  if (final_state->item) {
    const ovra_api::Item& item = *final_state->item;
    ovra_state::ItemRow row;
    row.ulid = item.ulid;
    // The name as the file system holds it; empty when it is not valid text.
    row.name = in.name == local_path.filename().native() ? in.name : std::string();
    row.folder_ulid = folder_ulid;
    row.local_path = in.path_text;
    row.version_number = final_state->version_number.value_or(item.version_number);
    row.sha256 = in.digest;
    row.size = in.size;
    row.mtime_unix = ovra_core::timestamp::to_unix_seconds(now);
    row.updated_at = now;
    if (auto written = ovra_state::store::upsert_item(engine.store, row); !written) {
      return written;
    }
  }
  if (final_state->was_conflict.value_or(false)) {
    kLog.warn("upload became a conflict copy, original_item_ulid=" +
              render_optional(final_state->original_item_ulid));
    if (final_state->item) {
      const auto& original = final_state->original_item_ulid;
      (void)ovra_state::store::add_conflict(
          engine.store, final_state->item->ulid, final_state->item->name,
          original ? std::optional<std::string_view>(*original) : std::nullopt, in.path_text);
      refresh_open_conflicts(engine);
    }
  }
  return {};
}

}  // namespace ovra_sync::engine
