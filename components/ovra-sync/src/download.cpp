#include "ovra_sync/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "ovra_api/chunked.h"
#include "ovra_api/client.h"
#include "ovra_core/log.h"
#include "ovra_core/naming.h"
#include "ovra_core/timestamp.h"
#include "ovra_fs/fsutil.h"
#include "ovra_fs/resume.h"
#include "ovra_fs/watcher.h"
#include "ovra_state/store.h"
#include "ovra_sync/internal/errors.h"
#include "ovra_sync/internal/item_placement.h"
#include "ovra_sync/internal/paths.h"
#include "ovra_sync/internal/unsynced_file.h"
#include "ovra_sync/jobs.h"
#include "ovra_sync/local_fs.h"

namespace ovra_sync::engine {
namespace {

using ovra_core::Error;
using ovra_core::Result;
using ovra_core::UniqueFd;

constexpr ovra_core::log::Logger kLog("ovra_sync::engine");

// How long the watcher ignores the target once the finished download is moved over it: the
// rename's events must pass the debouncer's quiet time. A user's save within it is found when the
// entry expires (IgnoreSet::take_changed_writes).
constexpr uint64_t kTargetIgnoreSecs = 5;
constexpr std::string_view kTargetChangedText =
    "local file changed while its replacement was downloading; retrying later";
constexpr std::string_view kFolderMovedText =
    "folder moved while a file in it was downloading; retrying later";
// Bytes taken from the HTTP client per read, and the buffers that circulate between the receiving
// thread, the writer and the hasher: the job holds at most kPipeBuffers * kReadBufferSize bytes of
// the body.
constexpr size_t kReadBufferSize = 256 * 1024;
constexpr size_t kPipeBuffers = 8;
// Largest write of the partial file: the kernel copies a larger one into the page cache in large
// folios, which costs several times more per byte than small writes when the memory was left free.
constexpr size_t kWritePiece = 32 * 1024;
// Written bytes are sent on to the disk once this many have gathered, while the rest arrive: the
// flush before the rename then waits for the last few only instead of the whole file.
constexpr uint64_t kWriteBehind = 8 * 1024 * 1024;

Error io_error(int err, const std::string& what) {
  std::error_code code(err, std::generic_category());
  return Error::from(code, what + ": " + code.message());
}

int64_t to_i64(uint64_t v) {
  return static_cast<int64_t>(std::min<uint64_t>(v, std::numeric_limits<int64_t>::max()));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// SHA-256 computed while the bytes pass, so the finished file is not read a second time.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { reset(); }
  void reset() { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(std::span<const char> bytes) {
    EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
  }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out.push_back(kHex[digest[i] >> 4]);
      out.push_back(kHex[digest[i] & 15]);
    }
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

std::function<void(uint64_t, uint64_t)>& write_behind_hook() {
  static std::function<void(uint64_t, uint64_t)> hook;
  return hook;
}

// Has the kernel start writing `len` bytes at `offset` of `fd` to the disk, without waiting. Its
// failure is no failure of the download: the flush before the rename reports the disk's errors.
void start_write_behind(int fd, uint64_t offset, uint64_t len) {
  (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(len),
                          SYNC_FILE_RANGE_WRITE);
  if (const auto& hook = write_behind_hook()) hook(offset, len);
}

// Writes and hashes the bytes the download receives, on two threads of their own, so that the
// disk writes and the hashing overlap each other and the transfer instead of adding to it. Buffers
// go from `take` (free) to `give` (filled, in order); the writer appends each to the file and the
// hasher feeds it to the digest, each in order, and it goes back to the free list once both are
// done with it. The writer sends what it wrote on to the disk every kWriteBehind bytes. `settle`
// waits for everything given, `hex` too and gives the digest.
class DigestPipe {
 public:
  DigestPipe() {
    for (size_t i = 0; i < kPipeBuffers; ++i) free_.emplace_back(kReadBufferSize);
    writer_ = std::thread([this] { write_all(); });
    hasher_ = std::thread([this] { hash_all(); });
  }
  DigestPipe(const DigestPipe&) = delete;
  DigestPipe& operator=(const DigestPipe&) = delete;
  ~DigestPipe() { close(); }

  // A free buffer of kReadBufferSize bytes; waits while all are in use.
  std::vector<char> take() {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return !free_.empty(); });
    std::vector<char> buf = std::move(free_.back());
    free_.pop_back();
    return buf;
  }
  // Queues the first `len` bytes of the buffer for hashing, and for appending to the file `fd`,
  // where they land at `offset`, unless `fd` is -1 (bytes already in the file).
  void give(std::vector<char> buf, size_t len, int fd = -1, uint64_t offset = 0) {
    {
      std::lock_guard lock(mu_);
      filled_.push_back({std::move(buf), len, fd, offset});
    }
    work_.notify_all();
  }
  // Returns a buffer unused.
  void recycle(std::vector<char> buf) {
    {
      std::lock_guard lock(mu_);
      free_.push_back(std::move(buf));
    }
    freed_.notify_all();
  }
  // The first write failure so far: errno, EIO for a write of zero bytes (`zero`), or 0.
  int write_error(bool* zero = nullptr) {
    std::lock_guard lock(mu_);
    if (zero != nullptr) *zero = write_zero_;
    return write_error_;
  }
  // Waits until every buffer given has been written and hashed; then as `write_error`.
  int settle(bool* zero = nullptr) {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return filled_.empty(); });
    if (zero != nullptr) *zero = write_zero_;
    return write_error_;
  }
  // The digest of every byte given, in order.
  std::string hex() {
    close();
    return sha_.hex();
  }

 private:
  struct Filled {
    std::vector<char> buf;
    size_t len = 0;
    int fd = -1;
    uint64_t offset = 0;
    bool written = false;
    bool hashed = false;
  };

  void close() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    work_.notify_all();
    if (writer_.joinable()) writer_.join();
    if (hasher_.joinable()) hasher_.join();
  }
  // Appends the whole buffer in writes of at most kWritePiece bytes, repeating short writes;
  // errno, or -1 for a write of zero bytes.
  static int append(int fd, std::span<const char> bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), kWritePiece));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) return -1;
      bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return 0;
  }
  // Hands the buffers both threads are done with back to the free list, in order, and wakes
  // whoever waits for one (or for all to be done). The writer and the hasher wait only for new
  // buffers, so neither wakes the other.
  void retire() {
    bool freed = false;
    while (!filled_.empty() && filled_.front().written && filled_.front().hashed) {
      free_.push_back(std::move(filled_.front().buf));
      filled_.pop_front();
      --write_next_;
      --hash_next_;
      freed = true;
    }
    if (freed) freed_.notify_all();
  }
  void write_all() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return closing_ || write_next_ < filled_.size(); });
      if (write_next_ == filled_.size()) return;
      // Stays in `filled_` (a deque: appends leave it in place) until this has written it.
      Filled& next = filled_[write_next_];
      // Once a write failed nothing more is appended: later bytes would land at the wrong offset.
      const bool write = next.fd >= 0 && write_error_ == 0;
      lock.unlock();
      const int failed = write ? append(next.fd, {next.buf.data(), next.len}) : 0;
      if (write && failed == 0) write_behind(next.fd, next.offset, next.len);
      lock.lock();
      if (failed != 0 && write_error_ == 0) {
        write_error_ = failed < 0 ? EIO : failed;
        write_zero_ = failed < 0;
      }
      next.written = true;
      ++write_next_;
      retire();
    }
  }
  // Counts bytes written at `offset` and starts the disk's writes of the last kWriteBehind once
  // they are all there. The writer's own.
  void write_behind(int fd, uint64_t offset, uint64_t len) {
    if (behind_len_ == 0) behind_from_ = offset;
    behind_len_ += len;
    if (behind_len_ < kWriteBehind) return;
    start_write_behind(fd, behind_from_, behind_len_);
    behind_len_ = 0;
  }
  void hash_all() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return closing_ || hash_next_ < filled_.size(); });
      if (hash_next_ == filled_.size()) return;
      Filled& next = filled_[hash_next_];
      lock.unlock();
      sha_.update({next.buf.data(), next.len});
      lock.lock();
      next.hashed = true;
      ++hash_next_;
      retire();
    }
  }

  std::mutex mu_;
  std::condition_variable freed_;  // a buffer went back to the free list
  std::condition_variable work_;   // a buffer was given, or the pipe closes
  std::vector<std::vector<char>> free_;
  // Given and not yet both written and hashed, in order; the next of each thread by index.
  std::deque<Filled> filled_;
  size_t write_next_ = 0;
  size_t hash_next_ = 0;
  // Written and not yet sent on to the disk: `behind_len_` bytes from `behind_from_`.
  uint64_t behind_from_ = 0;
  uint64_t behind_len_ = 0;
  bool closing_ = false;
  int write_error_ = 0;
  bool write_zero_ = false;
  Sha256 sha_;  // touched by the hasher only, until it has been joined
  std::thread writer_;
  std::thread hasher_;
};

// The open partial file of one attempt: where it is, what it will replace, the bytes it holds
// (those handed to `digest` included) and their running digest. Both names are taken in `dir`,
// the directory opened without a symbolic link on the way (local_fs.h), which outlives it.
struct Partial {
  std::filesystem::path path;
  std::filesystem::path target;
  std::string ulid;
  int64_t version = 0;
  int dir = AT_FDCWD;
  UniqueFd file;
  uint64_t len = 0;
  // Declared after `file`, so that it is gone (its writes done) before the file closes.
  std::unique_ptr<DigestPipe> digest = std::make_unique<DigestPipe>();

  // Hands the chunk over to be appended to the file and hashed; `buf` goes back to `digest`.
  void append(std::vector<char> buf, size_t n) {
    digest->give(std::move(buf), n, file.get(), len);
    len += n;
  }

  // The failure of a write handed over so far; with `wait`, once all of them are done.
  Result<void> check_writes(bool wait) {
    bool zero = false;
    const int err = wait ? digest->settle(&zero) : digest->write_error(&zero);
    if (err == 0) return {};
    if (zero) return std::unexpected(io_error(EIO, "write " + path.string() + " (write zero)"));
    return std::unexpected(io_error(err, "write " + path.string()));
  }

  // Closes the file once the writes handed over are done, and deletes it.
  void discard() {
    (void)digest->settle();
    file.reset();
    (void)::unlinkat(dir, path.filename().c_str(), 0);
  }
};

// Whether the directory open as `dir` is still the one at `path`, reached from the root without a
// link: a folder moved away and replaced by a link to its new place is not.
bool is_dir_at(const Engine& engine, int dir, const std::filesystem::path& path) {
  auto again = open_local_dir(engine, path, /*make=*/false);
  struct stat opened {};
  struct stat now {};
  return again && ::fstat(dir, &opened) == 0 && ::fstat(again->fd.get(), &now) == 0 &&
         opened.st_dev == now.st_dev && opened.st_ino == now.st_ino;
}

// Removes the file `path` names in `dir` (its directory); never a directory or what a link points
// to.
void remove_quietly(int dir, const std::filesystem::path& path) {
  (void)::unlinkat(dir, path.filename().c_str(), 0);
}

// Feeds the bytes already in the partial file to its digest.
Result<void> hash_existing(Partial& p) {
  if (p.len == 0) return {};
  UniqueFd in(::openat(p.dir, p.path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return std::unexpected(io_error(errno, "open " + p.path.string()));
  uint64_t left = p.len;
  while (left > 0) {
    std::vector<char> buf = p.digest->take();
    const ssize_t n = ::read(in.get(), buf.data(), std::min<uint64_t>(left, buf.size()));
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      p.digest->recycle(std::move(buf));
      if (err == EINTR) continue;
      return std::unexpected(io_error(err, "read " + p.path.string()));
    }
    p.digest->give(std::move(buf), static_cast<size_t>(n));
    left -= static_cast<uint64_t>(n);
  }
  return {};
}

Result<Partial> open_partial(int dir, const std::filesystem::path& target, std::string_view ulid,
                             int64_t version) {
  auto opened = ovra_fs::resume::remove_stale_partials(dir, target, ulid, version);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Partial p;
  p.path = std::move(opened->path);
  p.target = target;
  p.ulid = std::string(ulid);
  p.version = version;
  p.dir = dir;
  p.file = std::move(opened->file);
  p.len = opened->len;
  if (auto hashed = hash_existing(p); !hashed) return std::unexpected(std::move(hashed.error()));
  return p;
}

// Closes and deletes the partial, then opens it again, empty.
Result<Partial> restart_partial(Partial& p, std::string_view ulid, int64_t version) {
  const std::filesystem::path target = p.target;
  p.discard();
  return open_partial(p.dir, target, ulid, version);
}

std::string size_mismatch_text(uint64_t got, uint64_t expected) {
  return "download size mismatch: got " + std::to_string(got) + " bytes, expected " +
         std::to_string(expected);
}

Error rename_error(int err, const std::filesystem::path& from, const std::filesystem::path& to) {
  return io_error(err, "rename " + from.string() + " to " + to.string());
}

// What moving the finished partial into place came to.
struct Placed {
  bool done = false;  // the target's name holds the download
  // Where a user's file found under the partial's name went, beside the target.
  std::optional<std::filesystem::path> kept;
};

std::function<void()>& between_swaps_hook() {
  static std::function<void()> hook;
  return hook;
}

// Whether `name` in `dir` is the file `st` describes (a link not followed).
bool is_same_file(int dir, const std::string& name, const struct stat& st) {
  struct stat now {};
  return ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
         now.st_ino == st.st_ino;
}

bool exists_no_follow(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A swap of the download with a target already there is remembered in the store until it has
// settled: a stop between the swap and the swap back leaves the target's old bytes, a user's save
// perhaps, under the partial's name, where nothing else could tell them from a download's.
void remember_swap(const Engine& engine, const Partial& p, const std::string& digest) {
  const nlohmann::json swap = {{"item", p.ulid},
                               {"version", p.version},
                               {"partial", p.path.string()},
                               {"target", p.target.string()},
                               {"sha256", digest}};
  if (auto saved = ovra_state::store::kv_set(engine.store, kDownloadSwapKey, swap.dump()); !saved) {
    kLog.warn("download swap not remembered", {{"error", saved.error().full_message()}});
  }
}

void forget_swap(const Engine& engine) {
  (void)ovra_state::store::kv_set(engine.store, kDownloadSwapKey, "");
}

// After the swap: the partial's name holds what the target held. Unchanged since `before`, it
// goes, and the download is in place. Changed, it is a user's save: the two are swapped back.
// Where the swap back fails, or another rename in between left something other than the download
// under the partial's name, that is a user's file and goes beside the target under the conflict
// name; the download is in place only where the target's name still holds it.
Result<Placed> settle_swap(const Engine& engine, const Partial& p,
                           const ovra_fs::fsutil::FileFingerprint& before,
                           const struct stat& download) {
  const std::string from = p.path.filename().string();
  const std::string to = p.target.filename().string();
  if (!ovra_fs::fsutil::fingerprint_changed(before, p.path)) {
    remove_quietly(p.dir, p.path);
    return Placed{.done = true, .kept = {}};
  }
  if (const auto& hook = between_swaps_hook()) hook();
  const bool back = ::renameat2(p.dir, from.c_str(), p.dir, to.c_str(), RENAME_EXCHANGE) == 0;
  const int err = errno;
  if (back && is_same_file(p.dir, from, download)) return Placed{};
  Placed placed;
  placed.done = is_same_file(p.dir, to, download);
  if (exists_no_follow(p.dir, from) && !is_same_file(p.dir, from, download)) {
    auto kept = keep_user_file_beside(engine, p.ulid, p.path, p.target);
    if (!kept) return std::unexpected(std::move(kept.error()));
    placed.kept = std::move(*kept);
  }
  if (!back && !placed.done && !placed.kept) {
    return std::unexpected(io_error(err, "put back the local file changed meanwhile from " +
                                             p.path.string() + " to " + p.target.string()));
  }
  return placed;
}

// Moves the finished partial (of SHA-256 `digest`) over the target unless the target no longer
// holds what `before` saw; not done then, and the partial keeps the download. A save can land
// after any look at the target and before a plain rename, which would drop it: the file found
// there is instead swapped with the partial (or, where there was none, the partial is moved
// without replacing anything) and looked at after the swap, when the target's name already holds
// the download. Where the file system cannot swap, the last look stays the one made just before.
Result<Placed> replace_target(const Engine& engine, const Partial& p,
                              const ovra_fs::fsutil::FileFingerprint& before,
                              const std::string& digest) {
  // Both names in the one directory opened beneath the root: no link on the way.
  const std::string from_name = p.path.filename().string();
  const std::string to_name = p.target.filename().string();
  const char* from = from_name.c_str();
  const char* to = to_name.c_str();
  int err = 0;
  if (before.is_file) {
    struct stat download {};
    if (::fstatat(p.dir, from, &download, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(io_error(errno, "look at " + p.path.string()));
    }
    remember_swap(engine, p, digest);
    if (::renameat2(p.dir, from, p.dir, to, RENAME_EXCHANGE) == 0) {
      auto placed = settle_swap(engine, p, before, download);
      // Kept in mind where a user's file may still lie under the partial's name.
      if (placed || !exists_no_follow(p.dir, from_name) ||
          is_same_file(p.dir, from_name, download)) {
        forget_swap(engine);
      }
      return placed;
    }
    err = errno;
    forget_swap(engine);
    if (err != ENOENT && err != EINVAL && err != ENOSYS) {
      return std::unexpected(rename_error(err, p.path, p.target));
    }
  }
  // Nothing was there, or it was removed meanwhile: a file made at the name since is kept.
  if (err != EINVAL && err != ENOSYS) {
    if (::renameat2(p.dir, from, p.dir, to, RENAME_NOREPLACE) == 0) {
      return Placed{.done = true, .kept = {}};
    }
    if (errno == EEXIST && ovra_fs::fsutil::fingerprint_changed(before, p.target)) return Placed{};
  }
  if (::renameat(p.dir, from, p.dir, to) != 0) {
    return std::unexpected(rename_error(errno, p.path, p.target));
  }
  return Placed{.done = true, .kept = {}};
}

// Forces the partial to disk, checks its length and digest and renames it over the target. A
// partial of the wrong length or digest is deleted: resuming from it could never succeed. A target
// that changed since `before` is not replaced (the partial is kept). Only the rename itself is
// hidden from the watcher; the transfer and the waits between attempts are not, so a user's save
// meanwhile is seen.
Result<std::string> finish(const Engine& engine, Partial& p, uint64_t expected_size,
                           const std::optional<std::string>& expected_digest,
                           const ovra_fs::fsutil::FileFingerprint& before) {
  if (auto written = p.check_writes(true); !written) return std::unexpected(written.error());
  if (::fdatasync(p.file.get()) != 0) {
    return std::unexpected(io_error(errno, "sync " + p.path.string()));
  }
  if (::close(p.file.release()) != 0) {
    return std::unexpected(io_error(errno, "close " + p.path.string()));
  }
  if (p.len != expected_size) {
    remove_quietly(p.dir, p.path);
    return std::unexpected(Error::from(std::make_error_code(std::errc::io_error),
                                       size_mismatch_text(p.len, expected_size)));
  }
  std::string digest = p.digest->hex();
  if (expected_digest && digest != ascii_lower(*expected_digest)) {
    remove_quietly(p.dir, p.path);
    return std::unexpected(
        ovra_api::to_error(ovra_api::ApiError::sha_mismatch())
            .context("downloaded content does not match the server's SHA-256 (got " + digest +
                     ", expected " + ascii_lower(*expected_digest) + ")"));
  }
  if (ovra_fs::fsutil::fingerprint_changed(before, p.target)) {
    return ovra_core::fail(std::string(kTargetChangedText));
  }
  // The partial is named in the folder opened when the download began: one renamed or moved away
  // since took it along, and a download finished there would be recorded where it is not.
  if (!is_dir_at(engine, p.dir, p.target.parent_path())) {
    return ovra_core::fail(std::string(kFolderMovedText));
  }
  // The rename keeps the partial's size and times: what is remembered is what the target holds
  // after it, so a save hidden by the entry is still found once the entry expires.
  engine.ignore->ignore_written(p.target, kTargetIgnoreSecs,
                                ovra_fs::fsutil::file_fingerprint(p.path));
  auto replaced = replace_target(engine, p, before, digest);
  if (!replaced) return std::unexpected(std::move(replaced.error()));
  if (!replaced->done) {
    return ovra_core::fail(std::string(kTargetChangedText));
  }
  // Makes the rename itself durable; a failure here leaves a correct file in place.
  (void)::fsync(p.dir);
  return digest;
}

// Whether the file at the target is still the synced copy that the item's row records there. The
// caller has already settled a target the row records nothing at (unsynced_file.h).
Result<void> guard_local_edit(const std::optional<ovra_state::ItemRow>& row,
                              const std::filesystem::path& target,
                              const ovra_fs::fsutil::FileFingerprint& before) {
  if (!before.is_file || !row || !row->sha256 || row->local_path != path_text(target)) return {};
  const ovra_state::ItemRow& r = *row;
  // Unchanged since the row was written: same size and last written in an earlier second. The row
  // keeps whole seconds only, so an edit within the second of the row's write is left to the
  // digest.
  if (r.size >= 0 && before.size == static_cast<uint64_t>(r.size) && before.modified &&
      before.modified->seconds < r.mtime_unix) {
    return {};
  }
  // The row may have been refreshed from the server since; the bytes decide.
  auto digest = ovra_api::chunked::sha256_file(target);
  if (digest && *digest == *r.sha256) return {};
  return ovra_core::fail(std::string(kLocalEditKept) + ": " + path_text(target));
}

// How long the watcher ignores both names of a synced copy taken along to its item's new place.
constexpr uint64_t kMoveIgnoreSecs = 15;

// The synced copy of an item moved on the server since, still at the place its row records: it is
// taken along to `target` (and its row with it) before the download, as the move's own job would
// take it, so that the download replaces it there instead of leaving it behind without a row. The
// move's job, queued after the download's, then finds it in place. True when it was moved.
bool take_along_moved_copy(const Engine& engine, const ovra_state::ItemRow& row,
                           const ovra_api::Item& item, const std::filesystem::path& target) {
  const std::filesystem::path old_path(row.local_path);
  std::error_code ec;
  if (!row.sha256 || !old_path.is_absolute() ||
      ovra_fs::watcher::path_key(old_path) == ovra_fs::watcher::path_key(target) ||
      !std::filesystem::exists(std::filesystem::symlink_status(old_path, ec)) ||
      std::filesystem::exists(std::filesystem::symlink_status(target, ec))) {
    return false;
  }
  // A user's edit on its way up names the old place: the file stays there for that upload.
  auto uploading = pending_upload_paths(engine);
  if (!uploading || uploading->contains(row.local_path)) return false;
  ovra_fs::watcher::ignore_path(*engine.ignore, old_path, kMoveIgnoreSecs);
  ovra_fs::watcher::ignore_path(*engine.ignore, target, kMoveIgnoreSecs);
  if (!rename_local(engine, old_path, target, RENAME_NOREPLACE, /*make=*/false)) return false;
  // What the move left: a user's change to either name while the entries hide them is handed
  // back once they expire.
  engine.ignore->ignore_written(target, kMoveIgnoreSecs, ovra_fs::fsutil::file_fingerprint(target));
  engine.ignore->ignore_written(old_path, kMoveIgnoreSecs, {});
  const std::optional<std::string_view> folder =
      item.folder_ulid ? std::optional<std::string_view>(*item.folder_ulid) : std::nullopt;
  if (auto moved = ovra_state::store::move_item(engine.store, row.ulid, path_text(target),
                                                item.name, folder);
      !moved) {
    // The row must keep naming the file: back where it was.
    (void)rename_local(engine, target, old_path, RENAME_NOREPLACE, /*make=*/false);
    return false;
  }
  kLog.info("copy of an item moved on the server taken along before its download",
            {{"from", row.local_path}, {"to", path_text(target)}});
  return true;
}

// Where the user's move of the item, waiting to be made on the server, put its file: the move's
// job names it (the row may still name the old place, or already the new one).
std::optional<std::filesystem::path> waiting_move_target(const Engine& engine,
                                                         const ovra_state::ItemRow& row) {
  auto pending = ovra_state::store::list_pending_jobs(engine.store);
  if (!pending) return std::nullopt;
  for (const ovra_state::JobRow& job : *pending) {
    auto kind = ovra_state::JobKind::from_json(job.payload);
    if (!kind) continue;
    if (const auto* move = std::get_if<ovra_state::JobKind::LocalMove>(&kind->value);
        move != nullptr && (move->item_ulid == row.ulid || move->to_path == row.local_path)) {
      return std::filesystem::path(move->to_path);
    }
  }
  return std::nullopt;
}

// The user moved the item's file and that move waits to be made on the server, so the item's
// server place is empty; the moved file still holds the bytes the row records, and those are the
// server's current version: the download has nothing to bring, and would leave a second copy at
// the server's place. (The row's version number alone does not tell: a refresh gives it the
// server's.) Without such a move the server moved the item, and the copy goes along.
bool holds_version_elsewhere(const Engine& engine, const ovra_state::ItemRow& row,
                             const ovra_api::Item& item, const std::filesystem::path& target) {
  if (!row.sha256) return false;
  const auto at = waiting_move_target(engine, row);
  if (!at || !at->is_absolute() ||
      ovra_fs::watcher::path_key(*at) == ovra_fs::watcher::path_key(target)) {
    return false;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(*at, ec))) return false;
  auto digest = ovra_api::chunked::sha256_file(*at);
  if (!digest || *digest != *row.sha256) return false;
  const auto current = listed_digest(engine, item.ulid, item.version_number);
  return current && *current == ascii_lower(*digest);
}

// Reads until `buf` is full or the body has ended; the count read (0 at the end of the body).
ovra_api::ApiResult<size_t> fill(ovra_api::Response& response, std::span<char> buf) {
  size_t filled = 0;
  while (filled < buf.size()) {
    auto n = response.read(buf.subspan(filled));
    if (!n) return n;
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

// Where an item's download goes: its folder's directory, opened, and the name its own gives.
struct DownloadPlace {
  std::filesystem::path dir;
  ovra_fs::beneath::Dir opened_dir;
  std::filesystem::path plain_target;  // the item's name, or its conflict name on a clash
};

// The item's local place, checked before anything is made: its folder laid out (until then the
// file waits, for in the sync root it would be misplaced for good), a name that can be saved, no
// symbolic link on the way or at the name, and room on the disk for the item.
Result<DownloadPlace> download_place(const Engine& engine, const ovra_api::Item& item) {
  if (item.folder_ulid) {
    auto folder = ovra_state::store::get_folder(engine.store, *item.folder_ulid);
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (!*folder)
      return ovra_core::fail("folder " + *item.folder_ulid + " is not known locally yet");
  }
  auto dir = local_parent_dir(engine, item.folder_ulid);
  if (!dir) return std::unexpected(std::move(dir.error()));

  std::string file_name = ovra_core::naming::sanitize_name(item.name, true);
  // Before anything is made: a name that can never be saved leaves nothing behind.
  if (auto fits = check_local_name(*dir, file_name, item.ulid, item.name); !fits) {
    return std::unexpected(std::move(fits.error()));
  }
  // Another mirrored item already holds this name, ignoring case: keep both.
  std::filesystem::path plain_target =
      clash_free_target(engine, *dir, file_name, item.ulid, item.name);

  // Every change below happens in this directory, reached without a symbolic link on the way; a
  // link at the target's name is left alone too.
  auto opened_dir = open_local_dir(engine, *dir, /*make=*/true);
  if (!opened_dir) return std::unexpected(std::move(opened_dir.error()));
  if (auto plain = check_local_entry(engine, *opened_dir, plain_target.filename().string());
      !plain) {
    return std::unexpected(std::move(plain.error()));
  }

  if (item.size_bytes > 0) {
    auto space = ovra_fs::fsutil::ensure_free_space(*dir, static_cast<uint64_t>(item.size_bytes));
    if (!space) return ovra_core::fail(space.error());
  }
  return DownloadPlace{std::move(*dir), std::move(*opened_dir), std::move(plain_target)};
}

// Where the server's copy lands, given what sits at the plain target.
struct Landing {
  std::filesystem::path target;
  bool beside = false;                     // a user's file keeps the plain target
  std::optional<std::string> user_digest;  // that file's digest, when read
  // Set when the attempt ends here, with this outcome: a user's file adopted as the item's copy.
  std::optional<Result<void>> finished;
};

// A file the engine never synced at the target is the user's: adopted when it holds the server's
// bytes, else kept, and the server's copy goes beside it under the conflict name. Fails while an
// upload of ours still waits for that file (that job knows whether it already is this item), and
// when a different file holds the name beside it too.
Result<Landing> choose_landing(const Engine& engine,
                               const std::optional<ovra_state::ItemRow>& stored,
                               const ovra_api::Item& item, const std::filesystem::path& target) {
  Landing landing;
  landing.target = target;
  if (!is_unsynced_file(stored, target)) return landing;
  auto uploading = pending_upload_paths(engine);
  if (!uploading) return std::unexpected(std::move(uploading.error()));
  if (uploading->contains(path_text(target))) {
    return ovra_core::fail("waiting for the pending upload of " + path_text(target));
  }
  const auto server_digest = listed_digest(engine, item.ulid, item.version_number);
  auto decision = decide_unsynced_file(engine, target, item.ulid, server_digest);
  if (decision.action == UnsyncedFileDecision::Action::kAdopt) {
    landing.finished = adopt_unsynced_file(engine, item, target, std::move(*decision.local_digest));
    return landing;
  }
  landing.beside = true;
  landing.user_digest = std::move(decision.local_digest);
  landing.target = decision.server_copy;
  if (is_unsynced_file(stored, landing.target)) {
    // The name beside it is taken too.
    auto taken = decide_unsynced_file(engine, landing.target, item.ulid, server_digest);
    if (taken.action == UnsyncedFileDecision::Action::kAdopt) {
      landing.finished =
          adopt_unsynced_file(engine, item, landing.target, std::move(*taken.local_digest));
      return landing;
    }
    return ovra_core::fail("a different file already exists at " + path_text(landing.target) +
                           "; not replacing it");
  }
  return landing;
}

// Asks for the content from the partial's length on and checks where the server resumed: a range
// past the content discards the partial (it does not belong to it), a reply that ignored the range
// starts the partial over. Returns the response, whose body is still to be read.
Result<ovra_api::Response> request_content(const Engine& engine, const ovra_api::Item& item,
                                           Partial& partial, uint64_t expected) {
  const uint64_t offset = partial.len;
  auto response = ovra_api::client::download_item(engine.api, item.ulid, offset);
  if (!response) {
    if (offset > 0 && response.error().is(ovra_api::ApiError::Kind::kApi) &&
        response.error().status() == 416) {
      partial.discard();
    }
    return std::unexpected(with_context(std::move(response.error()), kCtxDownload));
  }
  if (response->status() == 206) {
    auto range = response->header("content-range");
    auto start = range ? content_range_start(*range) : std::nullopt;
    if (!start || *start != offset) {
      return ovra_core::fail("server resumed at " +
                             (start ? "Some(" + std::to_string(*start) + ")" : "None") +
                             " instead of " + std::to_string(offset) + "; retrying");
    }
  } else if (offset != 0) {
    auto again = restart_partial(partial, item.ulid, item.version_number);
    if (!again) return std::unexpected(std::move(again.error()));
    partial = std::move(*again);
    set_current_transfer(engine, item.name, "down", 0, to_i64(expected));
  }
  return std::move(*response);
}

// Streams the body into the partial until it ends. A stop leaves the partial for the next run to
// resume from; a body longer than the item can never be right and discards it before it fills the
// disk.
Result<void> stream_body(const Engine& engine, ovra_api::Response& response, Partial& partial,
                         uint64_t expected) {
  for (;;) {
    if (engine.stop.stop_requested()) return ovra_core::fail("download stopped: shutting down");
    if (auto written = partial.check_writes(false); !written) return written;
    std::vector<char> buf = partial.digest->take();
    // A whole buffer per write and per hand-over to the hasher: a read gives what one receive
    // brought, often much less.
    auto n = fill(response, buf);
    if (!n || *n == 0) partial.digest->recycle(std::move(buf));
    if (!n) return std::unexpected(Error(n.error().message()).context(std::string(kCtxReadBody)));
    if (*n == 0) return {};
    if (partial.len + *n > expected) {
      const uint64_t got = partial.len + *n;
      partial.digest->recycle(std::move(buf));
      partial.discard();
      return std::unexpected(Error::from(std::make_error_code(std::errc::io_error),
                                         size_mismatch_text(got, expected)));
    }
    partial.append(std::move(buf), *n);
    add_transferred_bytes(engine, *n);
  }
}

// Brings the content into the partial, unless it holds all of it already. Returns the digest the
// server announced, when it announced a well-formed one.
Result<std::optional<std::string>> fetch_content(const Engine& engine, const ovra_api::Item& item,
                                                 Partial& partial, uint64_t expected) {
  if (expected > 0 && partial.len >= expected) return std::nullopt;
  auto response = request_content(engine, item, partial, expected);
  if (!response) return std::unexpected(std::move(response.error()));
  std::optional<std::string> announced_digest;
  if (auto announced = response->header("x-content-sha256");
      announced && is_hex_digest(*announced)) {
    announced_digest = *announced;
  }
  if (auto streamed = stream_body(engine, *response, partial, expected); !streamed) {
    return std::unexpected(std::move(streamed.error()));
  }
  return announced_digest;
}

// Records the finished copy at its target, with `digest`, the digest of the file now on disk. A
// copy beside a user's file that holds the user's bytes after all (the server could not say its
// digest beforehand) goes, and the user's file is adopted instead; one beside a user's file is
// recorded as a conflict the first time it lands there.
Result<void> record_download(const Engine& engine, const ovra_api::Item& item,
                             const std::optional<ovra_state::ItemRow>& stored,
                             const DownloadPlace& place, const Landing& landing,
                             std::string digest) {
  if (landing.beside && landing.user_digest && digest == *landing.user_digest) {
    remove_quietly(place.opened_dir.fd.get(), landing.target);
    return adopt_unsynced_file(engine, item, place.plain_target, std::move(digest));
  }
  auto written = ovra_state::store::upsert_item(
      engine.store, synced_item_row(engine, item, landing.target, std::move(digest)));
  const bool recorded = stored && stored->local_path == path_text(landing.target);
  if (!written || !landing.beside || recorded) return written;
  return record_unsynced_conflict(engine, item, landing.target);
}

}  // namespace

void set_between_swaps_hook_for_testing(std::function<void()> hook) {
  between_swaps_hook() = std::move(hook);
}

void set_write_behind_hook_for_testing(std::function<void(uint64_t, uint64_t)> hook) {
  write_behind_hook() = std::move(hook);
}

bool recover_interrupted_swap(const Engine& engine) {
  auto text = ovra_state::store::kv_get(engine.store, kDownloadSwapKey);
  if (!text) return false;
  if (!*text || (*text)->empty()) return true;
  const nlohmann::json swap = nlohmann::json::parse(**text, nullptr, false);
  const auto text_of = [&](const char* key) -> std::string {
    if (!swap.is_object() || !swap.contains(key) || !swap[key].is_string()) return {};
    return swap[key].get<std::string>();
  };
  const std::string ulid = text_of("item");
  const std::filesystem::path partial(text_of("partial"));
  const std::filesystem::path target(text_of("target"));
  const std::string digest = text_of("sha256");
  std::error_code ec;
  if (ulid.empty() || !partial.is_absolute() || !target.is_absolute() || digest.empty() ||
      !std::filesystem::is_regular_file(std::filesystem::symlink_status(partial, ec))) {
    forget_swap(engine);
    return true;
  }
  auto held = ovra_api::chunked::sha256_file(partial);
  if (!held) {
    kLog.warn("file under a download's own name not readable; kept for a later look",
              {{"path", partial.string()}});
    return false;
  }
  if (*held == digest) {  // the download itself: swapped back, or never swapped
    forget_swap(engine);
    return true;
  }
  auto row = ovra_state::store::get_item(engine.store, ulid);
  if (!row) return false;
  if (*row && (*row)->sha256 == *held) {
    // The synced copy the download replaced: nothing of the user's.
    (void)remove_local_file(engine, partial);
  } else if (auto kept = keep_user_file_beside(engine, ulid, partial, target); !kept) {
    kLog.warn("file under a download's own name not kept yet: " + kept.error().outermost_message(),
              {{"path", partial.string()}});
    return false;
  }
  forget_swap(engine);
  return true;
}

void discard_partials(const Engine& engine, std::string_view item_ulid) {
  // A user's file a stopped swap left under a partial's name is kept, never discarded with it.
  if (!recover_interrupted_swap(engine)) return;
  std::vector<std::filesystem::path> dirs;
  std::optional<std::string> folder_ulid;
  if (auto row = ovra_state::store::get_item(engine.store, item_ulid); row && *row) {
    const std::filesystem::path stored((*row)->local_path);
    if (stored.is_absolute()) dirs.push_back(stored.parent_path());
    folder_ulid = (*row)->folder_ulid;
  } else if (auto item = ovra_api::client::get_item(engine.api, item_ulid)) {
    folder_ulid = item->folder_ulid;
  }
  if (folder_ulid) {
    if (auto folder = ovra_state::store::get_folder(engine.store, *folder_ulid);
        folder && *folder) {
      dirs.emplace_back((*folder)->local_path);
    }
  }
  dirs.push_back(engine.settings->read([](const EngineSettings& s) { return s.sync_root; }));
  for (const std::filesystem::path& dir : dirs) {
    // A relative folder would be looked up below the working directory.
    if (!dir.is_absolute()) continue;
    if (auto opened = open_local_dir(engine, dir, /*make=*/false)) {
      ovra_fs::resume::remove_partials(opened->fd.get(), item_ulid);
    }
  }
}

std::optional<uint64_t> content_range_start(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(c == '\t' || (u >= 32 && u <= 126))) return std::nullopt;
  }
  constexpr std::string_view kPrefix = "bytes ";
  if (!value.starts_with(kPrefix)) return std::nullopt;
  std::string_view num = value.substr(kPrefix.size());
  num = num.substr(0, num.find('-'));
  if (num.starts_with('+')) num.remove_prefix(1);
  if (num.empty()) return std::nullopt;
  uint64_t out = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    if (out > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    out = out * 10 + d;
  }
  return out;
}

Result<void> download_item(const Engine& engine, std::string_view item_ulid) {
  // Never resumed from a user's file a stopped swap left under the partial's name.
  if (!recover_interrupted_swap(engine)) {
    return ovra_core::fail("a file under a download's own name waits to be kept");
  }
  auto fetched = ovra_api::client::get_item(engine.api, item_ulid);
  if (!fetched) return std::unexpected(with_context(std::move(fetched.error()), kCtxGetItemJob));
  const ovra_api::Item& item = *fetched;

  auto place = download_place(engine, item);
  if (!place) return std::unexpected(std::move(place.error()));
  const uint64_t expected = item.size_bytes > 0 ? static_cast<uint64_t>(item.size_bytes) : 0;

  auto stored = ovra_state::store::get_item(engine.store, item.ulid);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored && holds_version_elsewhere(engine, **stored, item, place->plain_target)) {
    kLog.info("the item's copy holds this version at its own place — nothing to download",
              {{"path", (*stored)->local_path}});
    return {};
  }
  if (*stored && take_along_moved_copy(engine, **stored, item, place->plain_target)) {
    stored = ovra_state::store::get_item(engine.store, item.ulid);
    if (!stored) return std::unexpected(std::move(stored.error()));
  }
  auto landing = choose_landing(engine, *stored, item, place->plain_target);
  if (!landing) return std::unexpected(std::move(landing.error()));
  if (landing->finished) return std::move(*landing->finished);
  const std::filesystem::path& target = landing->target;

  if (auto plain = check_local_entry(engine, place->opened_dir, target.filename().string());
      !plain) {
    return plain;
  }
  const ovra_fs::fsutil::FileFingerprint before = ovra_fs::fsutil::file_fingerprint(target);
  if (auto guard = guard_local_edit(*stored, target, before); !guard) return guard;

  auto opened = open_partial(place->opened_dir.fd.get(), target, item.ulid, item.version_number);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Partial partial = std::move(*opened);
  if (partial.len > expected) {
    auto again = restart_partial(partial, item.ulid, item.version_number);
    if (!again) return std::unexpected(std::move(again.error()));
    partial = std::move(*again);
  }
  set_current_transfer(engine, item.name, "down", to_i64(partial.len), to_i64(expected));

  auto expected_digest = fetch_content(engine, item, partial, expected);
  if (!expected_digest) return std::unexpected(std::move(expected_digest.error()));
  if (!*expected_digest) {
    *expected_digest = listed_digest(engine, item.ulid, item.version_number);
  }
  auto digest = finish(engine, partial, expected, *expected_digest, before);
  if (!digest) return std::unexpected(std::move(digest.error()));
  return record_download(engine, item, *stored, *place, *landing, std::move(*digest));
}

}  // namespace ovra_sync::engine
