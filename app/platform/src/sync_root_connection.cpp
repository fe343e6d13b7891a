#include "platform/sync_root_connection.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "connection_state.h"
#include "ovra_core/log.h"
#include "placeholder_store.h"
#include "platform/placeholder.h"
#include "platform/platform_error.h"
#include "write_at.h"

extern char** environ;

namespace app::platform {
namespace {
ovra_core::Result<void> settle_stream(detail::Connection& conn, const OperationInfo& op,
                                      const std::shared_ptr<detail::PendingFetch>& fetch);
}  // namespace

namespace detail {
namespace {

constexpr ovra_core::log::Logger kLog("ZeltoConnect::platform");
constexpr std::uint64_t kAlign = 4096;

std::mutex g_connect_mu;  // serialises connect and disconnect
std::mutex g_active_mu;   // guards g_active
std::shared_ptr<Connection> g_active;
std::atomic<std::int64_t> g_next_key{0};

std::shared_ptr<Connection> connection_for(ConnectionKey key) {
  auto conn = active_connection();
  return conn && conn->key == key ? conn : nullptr;
}

ovra_core::Error not_connected() {
  return platform_error(kErrNotConnected, "sync root not connected");
}

ovra_core::Error request_not_active() {
  return platform_error(kErrRequestNotActive, "transfer request is no longer active");
}

// Read-ahead. A file whose requests in a row have covered more than `kReadAheadAfter` bytes is
// being read from start to end: its next request, when its provider streams, reaches
// `kInitialLead` past the required range, and each read that comes near the extent's end doubles
// how far ahead it reaches, up to the largest lead. A file read only in part (a program looking
// at its head) gets no more than it asked for. A read of absent bytes at most `kJoinWindow` past
// what a stream has delivered waits for the stream instead of starting a request of its own.
constexpr std::uint64_t kReadAheadAfter = 512 * 1024;
constexpr std::uint64_t kInitialLead = 4 * 1024 * 1024;
constexpr std::uint64_t kMaxLead = 64 * 1024 * 1024;
constexpr std::uint64_t kJoinWindow = 8 * 1024 * 1024;
// How long a stream that has caught up with its extent waits for a read of the file to move it on
// before it ends. A program reading slower than the network keeps one stream (its response waits
// in the socket) instead of a new request each time the stream gets a lead ahead.
constexpr auto kParkFor = std::chrono::milliseconds(1500);

// True once nobody needs the request any more: no read waits on it, and it failed, its provider
// finished streaming, or (without streaming) its required range arrived.
bool finished(const PendingFetch& f) {
  if (f.waiters > 0) return false;
  if (f.failed) return true;
  if (!f.unrecorded.empty()) return false;  // reads find those bytes through the request
  return f.streaming ? f.stream_done : covers(f.delivered, f.required);
}

// True once a request that has not failed will bring nothing more: its range (or its stream) is
// delivered and recorded.
bool spent(const PendingFetch& f) {
  if (f.failed || !f.unrecorded.empty()) return false;
  return f.streaming ? f.stream_done : covers(f.delivered, f.required);
}

bool same_file(const PendingFetch& f, const struct stat& st) {
  return f.dev == st.st_dev && f.ino == st.st_ino;
}

// Serialises the record updates of the transfers of one file (found like `file_lock`).
std::mutex& transfer_lock(const struct stat& st) {
  static std::array<std::mutex, 64> locks;
  const std::size_t h = std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(st.st_ino)) ^
                        (std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(st.st_dev)) << 1);
  return locks[h % locks.size()];
}

// Bytes of the file that streams have written but not yet recorded, which reads may take as
// present (other requests record each transfer before its reads go on). The caller holds the
// file's lock, so that they cannot be taken out in between.
RangeList readable_unrecorded(Connection& conn, const struct stat& st) {
  RangeList out;
  std::lock_guard lock(conn.mu);
  for (const auto& [key, f] : conn.fetches) {
    if (f->failed || !f->streaming || !same_file(*f, st)) continue;
    for (const ByteRange& r : f->unrecorded) out = add_range(out, r);
  }
  return out;
}

// The room a test gave fetched content (`set_fetch_room_for_testing`), and how much of it is taken.
struct FetchRoom {
  std::mutex mu;
  std::optional<std::uint64_t> room;
  std::uint64_t used = 0;
};

FetchRoom& fetch_room() {
  static FetchRoom r;
  return r;
}

// Takes `n` bytes of a test's room; false when they do not fit.
bool take_fetch_room(std::uint64_t n) {
  auto& r = fetch_room();
  std::lock_guard lock(r.mu);
  if (!r.room) return true;
  if (r.used + n > *r.room) return false;
  r.used += n;
  return true;
}

void give_fetch_room(std::uint64_t n) {
  auto& r = fetch_room();
  std::lock_guard lock(r.mu);
  if (r.room) r.used -= std::min(r.used, n);
}

std::optional<std::uint64_t> fetch_room_left() {
  auto& r = fetch_room();
  std::lock_guard lock(r.mu);
  if (!r.room) return std::nullopt;
  return *r.room - std::min(r.used, *r.room);
}

// Gives back the disk space of `ranges` of the open backing file: unrecorded first, then punched
// out, so the record never claims bytes that are gone. A file changed since (a local edit makes
// all of it present first) keeps everything. The file keeps its last-write time.
void release_fetched(int fd, const RangeList& ranges) {
  if (ranges.empty()) return;
  auto st = stat_fd(fd);
  if (!st) return;
  std::unique_lock lock(file_lock(*st));
  auto state = read_state(fd);
  if (!state || !*state || (*state)->full) return;
  forget_unrecorded(*st, ranges);
  const auto size = static_cast<std::uint64_t>(st->st_size);
  StoredState next = **state;
  next.present = subtract_ranges(clip_ranges((*state)->present, size), ranges);
  if (!write_state(fd, next, size, Stamp::kNone)) return;
  for (const ByteRange& r : clip_ranges(ranges, size)) {
    if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(r.begin),
                    static_cast<off_t>(r.length())) != 0) {
      kLog.warn("cannot give back the space of a failed fetch",
                {{"error", std::string(strerror(errno))}});
      break;
    }
    give_fetch_room(r.length());
  }
  const timespec times[2] = {{0, UTIME_OMIT}, st->st_mtim};
  (void)::futimens(fd, times);
  (void)write_state(fd, next, size);
}

// Drops requests without a waiting read whose provider has not been heard from for long. One
// whose stream has bytes to record stays until its provider ends it (recording them).
void prune_fetches(Connection& conn) {
  const auto limit = std::chrono::steady_clock::now() - 2 * conn.options.fetch_timeout;
  std::erase_if(conn.fetches, [&](const auto& entry) {
    return entry.second->waiters == 0 && entry.second->active < limit &&
           entry.second->unrecorded.empty();
  });
}

// A read stops waiting on `fetch`; `drop` ends the request when no other read waits on it, after
// recording what its stream wrote.
void finish_fetch(Connection& conn, const std::shared_ptr<PendingFetch>& fetch, bool drop) {
  bool record_first = false;
  {
    std::lock_guard lock(conn.mu);
    if (fetch->waiters > 0) --fetch->waiters;
    if (finished(*fetch) || (drop && fetch->waiters == 0)) {
      record_first = !fetch->failed && !fetch->unrecorded.empty();
      auto it = conn.fetches.find(fetch->op.transfer_key);
      if (!record_first && it != conn.fetches.end() && it->second == fetch) conn.fetches.erase(it);
    }
  }
  if (!record_first) return;
  (void)settle_stream(conn, fetch->op, fetch);
  {
    std::lock_guard lock(conn.mu);
    if (fetch->waiters > 0) return;  // another read joined meanwhile
    auto it = conn.fetches.find(fetch->op.transfer_key);
    if (it != conn.fetches.end() && it->second == fetch) conn.fetches.erase(it);
    ++conn.generation;
  }
  conn.cv.notify_all();
}

// Where the stream of `f` has delivered without a gap from the start of its required range.
std::uint64_t stream_frontier(const PendingFetch& f) {
  std::uint64_t frontier = f.required.begin;
  for (const ByteRange& r : f.delivered) {
    if (r.begin <= frontier && r.end > frontier) frontier = r.end;
  }
  return frontier;
}

// Moves the extent of a stream of this file ahead of a read of `want` (conn.mu held). True when
// it moved the extent of a parked stream: its provider is then to be woken.
bool keep_ahead(PendingFetch& f, ByteRange want) {
  if (!f.streaming || f.stream_done || f.failed || f.lead == 0) return false;
  if (want.end < f.required.begin || want.begin > f.extent_end) return false;
  f.last_read = std::chrono::steady_clock::now();
  if (want.end + f.lead / 2 <= f.extent_end) return false;
  const std::uint64_t before = f.extent_end;
  f.extent_end = std::max(f.extent_end, std::min(f.limit, want.end + f.lead));
  f.lead = std::min(kMaxLead, f.lead * 2);
  return f.parked && f.extent_end > before;
}

// An active request of this file that will deliver `missing` soon (conn.mu held): one whose
// required range holds it, or a stream that has come within the join window of it.
std::shared_ptr<PendingFetch> joinable_fetch(Connection& conn, const struct stat& st,
                                             ByteRange missing, bool& wake) {
  for (auto& [key, f] : conn.fetches) {
    if (f->failed || !same_file(*f, st)) continue;
    if (f->required.begin <= missing.begin && missing.end <= f->required.end) return f;
    if (!f->streaming || f->stream_done || f->lead == 0) continue;
    if (missing.begin < f->required.begin || missing.end > f->limit) continue;
    if (missing.begin > stream_frontier(*f) + kJoinWindow) continue;
    wake = keep_ahead(*f, missing) || wake;
    if (missing.end <= f->extent_end) return f;
  }
  return nullptr;
}

std::shared_ptr<PendingFetch> start_fetch(Connection& conn, int fd, const struct stat& st,
                                          const char* fuse_path, ByteRange missing,
                                          std::uint64_t run_end, std::uint64_t size) {
  auto record = read_record(fd);
  if (!record || !*record) {
    kLog.warn("cannot read placeholder identity",
              {{"error", record ? std::string("no record") : record.error().full_message()}});
    return nullptr;
  }
  std::optional<std::string> identity = std::move((*record)->identity);
  std::optional<std::string> version = std::move((*record)->version);
  // A separate handle that may write, whatever the reader opened the file for; it stays valid
  // when the file is renamed or deleted meanwhile.
  ovra_core::UniqueFd rw(reopen(fd, O_RDWR));
  if (!rw.valid()) {
    kLog.warn("cannot open placeholder for hydration", {{"error", std::string(strerror(errno))}});
    return nullptr;
  }
  auto fetch = std::make_shared<PendingFetch>();
  fetch->op = {conn.key, next_request_key(), next_request_key()};
  fetch->fd = std::move(rw);
  fetch->identity = std::move(*identity);
  fetch->version = std::move(*version);
  fetch->dev = st.st_dev;
  fetch->ino = st.st_ino;
  fetch->required = {missing.begin / kAlign * kAlign,
                     std::min(size, (missing.end + kAlign - 1) / kAlign * kAlign)};
  fetch->limit = std::max(fetch->required.end, std::min(run_end, size));
  fetch->active = std::chrono::steady_clock::now();
  fetch->waiters = 1;
  bool wake = false;  // a parked stream was cut short
  {
    std::lock_guard lock(conn.mu);
    if (conn.closing) return nullptr;
    // A full disk failed the file's requests since the read looked for room: this one would only
    // fill the disk again.
    if (conn.out_of_room.contains({st.st_dev, st.st_ino})) {
      fetch->failed = true;
      fetch->error = ENOSPC;
      return fetch;
    }
    prune_fetches(conn);
    // A stream of this file heading past this start stops there: this request serves the rest.
    for (auto& [key, other] : conn.fetches) {
      if (!other->streaming || other->stream_done || !same_file(*other, st)) continue;
      if (other->required.begin < fetch->required.begin && fetch->required.begin < other->limit) {
        other->limit = std::max(other->required.end, fetch->required.begin);
        other->extent_end = std::min(other->extent_end, other->limit);
        wake = wake || other->parked;
      }
    }
    if (conn.read_runs.size() > 4096) conn.read_runs.clear();
    auto& run = conn.read_runs[{st.st_dev, st.st_ino}];
    run.bytes = (fetch->required.begin == run.end ? run.bytes : 0) + fetch->required.length();
    run.end = fetch->required.end;
    if (run.bytes > kReadAheadAfter) fetch->lead = kInitialLead;
    conn.fetches[fetch->op.transfer_key] = fetch;
  }
  if (wake) conn.cv.notify_all();

  FetchDataRequest request;
  request.op = fetch->op;
  request.identity = fetch->identity;
  request.version = fetch->version;
  if (fuse_path != nullptr && fuse_path[0] == '/' && fuse_path[1] != '\0' &&
      !removed_while_open(conn, fuse_path)) {
    request.path = conn.root / (fuse_path + 1);
  }
  request.file_size = size;
  request.required_offset = static_cast<std::int64_t>(fetch->required.begin);
  request.required_length = static_cast<std::int64_t>(fetch->required.length());
  kLog.debug("fetch data", {{"path", request.path.string()},
                            {"offset", request.required_offset},
                            {"length", request.required_length}});
  bool delivered = false;
  if (conn.callbacks.fetch_data) {
    try {
      conn.callbacks.fetch_data(request);
      delivered = true;
    } catch (const std::exception& e) {
      kLog.warn("fetch-data callback threw", {{"error", std::string_view(e.what())}});
    }
  }
  if (!delivered) {
    std::lock_guard lock(conn.mu);
    fetch->failed = true;
  }
  return fetch;
}

struct StateProbe {
  bool placeholder = false;
  RangeList missing;
  std::uint64_t size = 0;
  std::uint64_t run_end = 0;  // where the absent run that starts the missing bytes ends
};

ovra_core::Result<StateProbe> probe(Connection& conn, int fd, const struct stat& st,
                                    ByteRange want) {
  std::shared_lock lock(file_lock(st));
  auto state = read_state(fd);
  if (!state) return std::unexpected(std::move(state.error()));
  StateProbe out;
  if (!*state) return out;
  auto now = stat_fd(fd);
  if (!now) return std::unexpected(std::move(now.error()));
  const auto size = static_cast<std::uint64_t>(now->st_size);
  out.placeholder = true;
  out.size = size;
  want.end = std::min(want.end, size);
  if (want.empty()) return out;
  const RangeList present = present_now(conn, st, **state, size);
  out.missing = missing_ranges(present, want);
  out.run_end = size;
  if (!out.missing.empty()) {
    for (const ByteRange& r : present) {
      if (r.begin > out.missing.front().begin) {
        out.run_end = r.begin;
        break;
      }
    }
  }
  return out;
}

// False while the file is out of room (see `Connection::out_of_room`) and the disk underneath
// still lacks the room for all the file's absent bytes; a file that fits again is no longer out
// of room.
bool room_for(Connection& conn, int fd, const struct stat& st) {
  {
    std::lock_guard lock(conn.mu);
    if (!conn.out_of_room.contains({st.st_dev, st.st_ino})) return true;
  }
  std::uint64_t lacking = 0;
  {
    std::shared_lock lock(file_lock(st));
    auto state = read_state(fd);
    auto now = stat_fd(fd);
    if (!state || !*state || !now) return true;  // the read finds out what is wrong
    const auto size = static_cast<std::uint64_t>(now->st_size);
    lacking = size;
    for (const ByteRange& r : present_now(conn, st, **state, size)) lacking -= r.length();
  }
  struct statvfs vfs {};
  if (::fstatvfs(conn.backing.get(), &vfs) != 0) return true;
  const std::uint64_t free = std::min(static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize,
                                      fetch_room_left().value_or(~std::uint64_t{0}));
  if (free < lacking) return false;
  std::lock_guard lock(conn.mu);
  conn.out_of_room.erase({st.st_dev, st.st_ino});
  return true;
}

void lazy_unmount(const std::filesystem::path& root);

// Lazily unmounts a mount whose server is gone, so the directory underneath is reachable again.
void clear_stale_mount(const std::filesystem::path& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0 || errno != ENOTCONN) return;
  kLog.warn("clearing a stale mount", {{"root", root.string()}});
  lazy_unmount(root);
}

void lazy_unmount(const std::filesystem::path& root) {
  if (::geteuid() == 0) {
    if (::umount2(root.c_str(), MNT_DETACH) != 0) {
      kLog.warn("lazy unmount failed", {{"error", std::string(strerror(errno))}});
    }
    return;
  }
  std::vector<std::string> args = {"fusermount3", "-u", "-z", "--", root.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

std::string unescape_mount_field(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string oct(text.substr(i + 1, 3));
      if (oct.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::stoi(oct, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// True when a FUSE file system is mounted at `root` (this process has none there).
bool fuse_mounted_at(const std::filesystem::path& root) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string_view> fields;
    std::string_view rest(line);
    while (!rest.empty()) {
      const auto sp = rest.find(' ');
      fields.push_back(rest.substr(0, sp));
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    if (fields.size() < 7) continue;
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 1 >= fields.size()) continue;
    if (unescape_mount_field(fields[4]) == root.string() && fields[dash + 1].starts_with("fuse")) {
      return true;
    }
  }
  return false;
}

}  // namespace

void forget_unrecorded(const struct stat& st, const RangeList& ranges) {
  auto conn = active_connection();
  if (!conn) return;
  std::lock_guard lock(conn->mu);
  for (auto& [key, f] : conn->fetches) {
    if (same_file(*f, st)) f->unrecorded = subtract_ranges(f->unrecorded, ranges);
  }
}

RangeList present_now(Connection& conn, const struct stat& st, const StoredState& state,
                      std::uint64_t size) {
  RangeList present = state.present_within(size);
  for (const ByteRange& r : clip_ranges(readable_unrecorded(conn, st), size)) {
    present = add_range(present, r);
  }
  return present;
}

std::shared_ptr<Connection> active_connection() {
  std::lock_guard lock(g_active_mu);
  return g_active;
}

std::int64_t next_request_key() { return ++g_next_key; }

std::optional<Backing> backing_for(const std::filesystem::path& path) {
  auto conn = active_connection();
  if (!conn) return std::nullopt;
  std::error_code ec;
  const auto abs = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) return std::nullopt;
  const auto rel = abs.lexically_relative(conn->root);
  if (rel.empty()) return std::nullopt;
  std::string text = rel.string();
  if (text == ".." || text.starts_with("../")) return std::nullopt;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text.empty()) text = ".";
  return Backing{std::move(conn), std::move(text)};
}

namespace {
// How long a rename, or another program's removal, through the mount is remembered, and how many
// of each at most.
constexpr auto kMoveMemory = std::chrono::minutes(10);
constexpr std::size_t kMaxMoves = 4096;
}  // namespace

void record_move(Connection& conn, const std::string& from, const std::string& to, bool failed) {
  std::lock_guard lock(conn.mu);
  if (failed) {
    auto it = conn.moves.find(from);
    if (it != conn.moves.end() && it->second.to == to) conn.moves.erase(it);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (conn.moves.size() >= kMaxMoves) {
    std::erase_if(conn.moves, [&](const auto& e) { return now - e.second.at > kMoveMemory; });
    if (conn.moves.size() >= kMaxMoves) conn.moves.erase(conn.moves.begin());
  }
  conn.moves[from] = {to, now};
}

void record_removal(Connection& conn, const std::string& path, bool failed) {
  std::lock_guard lock(conn.mu);
  if (failed) {
    conn.removals.erase(path);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (conn.removals.size() >= kMaxMoves) {
    std::erase_if(conn.removals, [&](const auto& e) { return now - e.second > kMoveMemory; });
    if (conn.removals.size() >= kMaxMoves) conn.removals.erase(conn.removals.begin());
  }
  conn.removals[path] = now;
}

bool open_through_mount(Connection& conn, const struct stat& st, std::chrono::milliseconds grace) {
  std::unique_lock lock(conn.mu);
  const auto is_open = [&] {
    auto it = conn.open_files.find({st.st_dev, st.st_ino});
    return it != conn.open_files.end() && it->second > 0;
  };
  if (grace.count() > 0) conn.cv.wait_for(lock, grace, [&] { return !is_open() || conn.closing; });
  return is_open();
}

bool removed_while_open(Connection& conn, const char* fuse_path) {
  std::lock_guard lock(conn.mu);
  return conn.removed_open.contains(fuse_path);
}

int hydrate(Connection& conn, int fd, const char* fuse_path, ByteRange want) {
  auto st = stat_fd(fd);
  if (!st) return -error_code(st.error());
  const auto deadline = std::chrono::steady_clock::now() + conn.options.fetch_timeout;
  std::shared_ptr<PendingFetch> fetch;
  bool joined = false;         // waiting on a request another read started
  bool joined_failed = false;  // ... which failed: the read then asks on its own, once
  while (true) {
    std::uint64_t seen = 0;
    bool wake = false;  // a parked stream's extent moved
    {
      std::lock_guard lock(conn.mu);
      if (conn.closing) break;
      seen = conn.generation;
      // Reads that find their bytes present keep a stream of the file ahead of them too.
      if (!fetch) {
        for (auto& [key, f] : conn.fetches) {
          if (same_file(*f, *st)) wake = keep_ahead(*f, want) || wake;
        }
      }
    }
    if (wake) conn.cv.notify_all();
    auto p = probe(conn, fd, *st, want);
    if (!p) {
      if (fetch) finish_fetch(conn, fetch, false);
      return -EIO;
    }
    if (!p->placeholder || p->missing.empty()) {
      if (fetch) finish_fetch(conn, fetch, false);
      return 0;
    }
    if (!fetch) {
      if (!room_for(conn, fd, *st)) return -ENOSPC;
      const ByteRange missing{p->missing.front().begin, p->missing.back().end};
      if (!joined_failed) {
        std::unique_lock lock(conn.mu);
        if (conn.closing) break;
        bool moved = false;
        fetch = joinable_fetch(conn, *st, missing, moved);
        if (fetch) ++fetch->waiters;
        lock.unlock();
        if (moved) conn.cv.notify_all();
        if (fetch) {
          joined = true;
          continue;
        }
      }
      const auto size = static_cast<std::uint64_t>(stat_fd(fd).value_or(*st).st_size);
      fetch = start_fetch(conn, fd, *st, fuse_path, missing, p->run_end, size);
      joined = false;
      if (!fetch) return -EIO;
      continue;  // the callback may have answered already
    }
    std::unique_lock lock(conn.mu);
    if (spent(*fetch)) {
      // It delivered and recorded all it will, yet bytes are missing: the record forgot them
      // (another claim past its range limit) or they were taken out again. Ask anew.
      lock.unlock();
      finish_fetch(conn, fetch, false);
      fetch = nullptr;
      joined = false;
      continue;
    }
    const bool woke = conn.cv.wait_until(
        lock, deadline, [&] { return conn.generation != seen || fetch->failed || conn.closing; });
    if (conn.closing) break;
    if (fetch->failed) {
      // A full disk fails every read that waited on the request: another request would only
      // fill it again.
      if (!joined || fetch->error != EIO) {
        const int error = fetch->error;
        lock.unlock();
        finish_fetch(conn, fetch, true);
        return -error;
      }
      // Another read's request failed: ask for this read's bytes with a request of its own.
      lock.unlock();
      finish_fetch(conn, fetch, false);
      fetch = nullptr;
      joined = false;
      joined_failed = true;
      continue;
    }
    if (!woke) {
      lock.unlock();
      kLog.warn("fetch timed out", {{"transfer_key", fetch->op.transfer_key}});
      finish_fetch(conn, fetch, true);
      return -EIO;
    }
  }
  if (fetch) finish_fetch(conn, fetch, true);
  return -EIO;
}

int read_content(Connection& conn, int fd, const char* fuse_path, char* buf, std::size_t size,
                 off_t offset) {
  const ByteRange want{static_cast<std::uint64_t>(offset),
                       static_cast<std::uint64_t>(offset) + size};
  auto st = stat_fd(fd);
  if (!st) return -error_code(st.error());
  // A dehydration between the wait and the read would leave a hole; check again under the lock.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (const int h = hydrate(conn, fd, fuse_path, want); h != 0) return h;
    std::shared_lock lock(file_lock(*st));
    auto state = read_state(fd);
    if (!state) return -EIO;
    auto now = stat_fd(fd);
    if (!now) return -EIO;
    const auto file_size = static_cast<std::uint64_t>(now->st_size);
    if (*state && !covers(present_now(conn, *st, **state, file_size),
                          {want.begin, std::min(want.end, file_size)})) {
      continue;
    }
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(fd, buf + done, size - done, offset + static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return -errno;
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return static_cast<int>(done);
  }
  return -EIO;
}

}  // namespace detail

using detail::Connection;

ovra_core::Result<ConnectionKey> connect_sync_root(const std::filesystem::path& root,
                                                   SyncRootCallbacks callbacks,
                                                   ConnectOptions options) {
  std::lock_guard connect_lock(detail::g_connect_mu);
  if (detail::active_connection()) {
    return std::unexpected(platform_error(kErrAlreadyConnected, "sync root already connected"));
  }
  std::error_code ec;
  auto abs = std::filesystem::absolute(root, ec).lexically_normal();
  if (ec || root.empty()) return std::unexpected(platform_error(EINVAL, "invalid sync root path"));
  while (abs.has_relative_path() && !abs.has_filename()) abs = abs.parent_path();

  detail::clear_stale_mount(abs);
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) {
    return std::unexpected(errno_error(errno, "sync root " + abs.string()));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(errno_error(ENOTDIR, "sync root " + abs.string()));
  }
  const auto resolved = std::filesystem::canonical(abs, ec);
  if (detail::fuse_mounted_at(abs) || (!ec && detail::fuse_mounted_at(resolved))) {
    return std::unexpected(
        platform_error(EBUSY, "sync root " + abs.string() + " is served by another process"));
  }
  if (::access("/dev/fuse", F_OK) != 0) {
    return std::unexpected(
        platform_error(kErrFuseUnavailable, "FUSE unavailable: /dev/fuse is missing"));
  }

  auto conn = std::make_shared<Connection>();
  conn->key = detail::next_request_key();
  conn->root = abs;
  conn->callbacks = std::move(callbacks);
  conn->options = options;
  conn->backing.reset(::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!conn->backing.valid()) {
    return std::unexpected(errno_error(errno, "open sync root " + abs.string()));
  }
  // Placeholders of an older version, or whose bits a stop left wrong, are set right before any
  // program sees them. A connection that ended cleanly leaves nothing to look at.
  if (!detail::root_marked_clean(conn->backing.get())) detail::fix_up_tree(conn->backing.get());
  detail::mark_root(conn->backing.get(), false);
  // Published before mounting, so a read that arrives at once can already be answered.
  {
    std::lock_guard lock(detail::g_active_mu);
    detail::g_active = conn;
  }
  if (auto started = detail::start_file_system(conn); !started) {
    detail::mark_root(conn->backing.get(), true);
    std::lock_guard lock(detail::g_active_mu);
    detail::g_active.reset();
    return std::unexpected(std::move(started.error()));
  }
  conn->serving = true;
  detail::kLog.info("sync root connected", {{"root", abs.string()}});
  return conn->key;
}

ovra_core::Result<void> disconnect_sync_root(ConnectionKey key) {
  std::lock_guard connect_lock(detail::g_connect_mu);
  auto conn = detail::connection_for(key);
  if (!conn) return std::unexpected(detail::not_connected());
  conn->serving = false;
  std::vector<std::shared_ptr<detail::PendingFetch>> streams;
  {
    std::lock_guard lock(conn->mu);
    conn->closing = true;
    ++conn->generation;
    for (auto& [k, f] : conn->fetches) {
      if (!f->failed && !f->unrecorded.empty()) streams.push_back(f);
    }
    conn->fetches.clear();
    conn->dehydrates.clear();
  }
  conn->cv.notify_all();
  conn->recorder.request_stop();
  if (conn->recorder.joinable()) conn->recorder.join();
  // What streams wrote is kept: the placeholders stay as hydrated as the reads saw them.
  for (const auto& f : streams) {
    if (auto settled = settle_stream(*conn, f->op, f); !settled) {
      detail::kLog.debug("cannot record a stream's bytes",
                         {{"error", settled.error().full_message()}});
    }
  }
  detail::stop_file_system(*conn);
  detail::mark_root(conn->backing.get(), true);
  {
    std::lock_guard lock(detail::g_active_mu);
    detail::g_active.reset();
  }
  detail::kLog.info("sync root disconnected", {{"root", conn->root.string()}});
  return {};
}

bool is_connected(ConnectionKey key) { return detail::connection_for(key) != nullptr; }

bool is_open_through_mount(const std::filesystem::path& path) {
  auto backing = detail::backing_for(path);
  if (!backing) return false;
  struct stat st {};
  if (::fstatat(backing->conn->backing.get(), backing->rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) !=
      0) {
    return false;
  }
  return detail::open_through_mount(*backing->conn, st);
}

void set_fetch_room_for_testing(std::optional<std::uint64_t> bytes) {
  auto& r = detail::fetch_room();
  std::lock_guard lock(r.mu);
  if (!r.room) r.used = 0;
  r.room = bytes;
}

std::size_t fetches_in_flight() {
  auto conn = detail::active_connection();
  if (!conn) return 0;
  std::lock_guard lock(conn->mu);
  return conn->fetches.size() + static_cast<std::size_t>(conn->releasing);
}

void detach_before_abrupt_exit() {
  if (auto conn = detail::active_connection()) detail::lazy_unmount(conn->root);
}

void clear_stale_mount(const std::filesystem::path& root) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(root, ec).lexically_normal();
  if (ec || root.empty()) return;
  while (abs.has_relative_path() && !abs.has_filename()) abs = abs.parent_path();
  detail::clear_stale_mount(abs);
}

std::optional<std::filesystem::path> moved_away(const std::filesystem::path& path) {
  auto backing = detail::backing_for(path);
  if (!backing || backing->rel == ".") return std::nullopt;
  auto& conn = *backing->conn;
  std::string at = backing->rel;
  bool moved = false;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(conn.mu);
  for (int hop = 0; hop < 8; ++hop) {
    // The entry itself, or the nearest of its folders, that was renamed.
    bool found = false;
    for (std::string prefix = at; !prefix.empty();) {
      auto it = conn.moves.find(prefix);
      if (it != conn.moves.end() && now - it->second.at <= detail::kMoveMemory) {
        at = it->second.to + at.substr(prefix.size());
        found = true;
        break;
      }
      const auto slash = prefix.rfind('/');
      if (slash == std::string::npos) break;
      prefix.resize(slash);
    }
    if (!found) break;
    moved = true;
  }
  if (!moved) return std::nullopt;
  return conn.root / at;
}

std::filesystem::file_type entry_type(const std::filesystem::path& path, bool follow) {
  using std::filesystem::file_type;
  // The connection is held while its backing handle is used.
  const auto backing = detail::backing_for(path);
  const int dirfd = backing ? backing->conn->backing.get() : AT_FDCWD;
  const std::string at = backing ? backing->rel : path.string();
  struct stat st {};
  if (::fstatat(dirfd, at.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? file_type::not_found : file_type::none;
  }
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      return file_type::regular;
    case S_IFDIR:
      return file_type::directory;
    case S_IFLNK:
      return file_type::symlink;
    case S_IFBLK:
      return file_type::block;
    case S_IFCHR:
      return file_type::character;
    case S_IFIFO:
      return file_type::fifo;
    case S_IFSOCK:
      return file_type::socket;
    default:
      return file_type::unknown;
  }
}

ovra_core::Result<std::vector<std::string>> entry_names(const std::filesystem::path& dir) {
  const auto backing = detail::backing_for(dir);
  const int dirfd = backing ? backing->conn->backing.get() : AT_FDCWD;
  const std::string at = backing ? backing->rel : dir.string();
  const int fd = ::openat(dirfd, at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error(errno, "open " + dir.string()));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(errno_error(e, "open " + dir.string()));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int e = errno;
  ::closedir(d);
  if (e != 0) return std::unexpected(errno_error(e, "read " + dir.string()));
  return names;
}

bool removed_by_user(const std::filesystem::path& path) {
  auto backing = detail::backing_for(path);
  if (!backing || backing->rel == ".") return false;
  auto& conn = *backing->conn;
  std::lock_guard lock(conn.mu);
  auto it = conn.removals.find(backing->rel);
  return it != conn.removals.end() &&
         std::chrono::steady_clock::now() - it->second <= detail::kMoveMemory;
}

void forget_removal(const std::filesystem::path& path) {
  auto backing = detail::backing_for(path);
  if (!backing || backing->rel == ".") return;
  std::lock_guard lock(backing->conn->mu);
  backing->conn->removals.erase(backing->rel);
}

namespace {

// A stream's written bytes go to the recorder once this much is waiting, and are recorded by the
// stream itself whenever it catches up with its extent: a flush per batch on the stream's own
// thread made a loaded disk's latency the stream's pace.
constexpr std::uint64_t kRecordEvery = 64 * 1024 * 1024;

std::uint64_t total_length(const RangeList& ranges) {
  std::uint64_t n = 0;
  for (const ByteRange& r : ranges) n += r.length();
  return n;
}

// Ends `fetch` after a failed write or flush: what it wrote goes again, so that the disk keeps its
// room for everything else, and its reads fail with the disk's error rather than a bare EIO.
// `written`: the bytes the failed write was to fill. Only bytes the request wrote go: its ranges
// may hold present bytes it left alone. A full disk fails the file's other requests as well (they
// would only fill it again) and takes back what requests wrote into the file while it has been
// open: the pieces the failing reads brought in would only keep the disk full.
void fail_after_write_error(detail::Connection& conn, const OperationInfo& op,
                            const std::shared_ptr<detail::PendingFetch>& fetch, RangeList written,
                            int write_error) {
  const bool full_disk = write_error == ENOSPC || write_error == EDQUOT;
  {
    std::lock_guard lock(conn.mu);
    const auto end = [&](detail::PendingFetch& f) {
      for (const ByteRange& r : f.wrote) written = add_range(written, r);
      // No read may take these bytes any more: they are about to be given back.
      f.unrecorded.clear();
      f.failed = true;
      f.error = full_disk ? write_error : EIO;
    };
    end(*fetch);
    auto it = conn.fetches.find(op.transfer_key);
    if (it != conn.fetches.end() && it->second == fetch) conn.fetches.erase(it);
    if (full_disk) {
      if (auto open = conn.fetched_while_open.find({fetch->dev, fetch->ino});
          open != conn.fetched_while_open.end()) {
        for (const ByteRange& r : open->second) written = add_range(written, r);
        conn.fetched_while_open.erase(open);
      }
      std::erase_if(conn.fetches, [&](auto& entry) {
        detail::PendingFetch& other = *entry.second;
        if (other.failed || other.dev != fetch->dev || other.ino != fetch->ino) return false;
        end(other);
        return true;
      });
    }
    if (full_disk) {
      if (conn.out_of_room.size() >= 4096) conn.out_of_room.clear();
      conn.out_of_room.insert({fetch->dev, fetch->ino});
    }
    ++conn.releasing;
    ++conn.generation;
  }
  conn.cv.notify_all();
  detail::release_fetched(fetch->fd.get(), written);
  {
    std::lock_guard lock(conn.mu);
    --conn.releasing;
  }
}

// The errno of a failed record write: bytes the record cannot claim go as after a failed write (a
// full disk may refuse the record's growth), so that no read takes bytes the record never will.
int record_write_errno(const ovra_core::Error& error) {
  const int code = error_code(error);
  return code > 0 ? code : EIO;
}

// Has the record claim what of `flushed` (bytes of `fetch` already on the disk) is still
// unrecorded, then no longer counts it as unrecorded. The caller holds the file's transfer lock
// and its lock shared; `current` is the record's state now. Answers the errno of the record's
// write (0 when it succeeded or had nothing to claim).
int record_flushed(detail::Connection& conn, detail::PendingFetch& fetch,
                   const detail::StoredState& current, std::uint64_t size,
                   const RangeList& flushed) {
  RangeList claim;  // a change may have made some of it present meanwhile
  {
    std::lock_guard guard(conn.mu);
    claim = subtract_ranges(intersect_ranges(clip_ranges(flushed, size), fetch.unrecorded),
                            current.present_within(size));
  }
  if (!claim.empty()) {
    detail::StoredState next = current;
    for (const ByteRange& r : claim) next.present = add_range(next.present, r);
    next.present = detail::ranges_to_record(std::move(next.present), claim);
    if (auto w = detail::write_state(fetch.fd.get(), next, size); !w) {
      return record_write_errno(w.error());
    }
  }
  std::lock_guard guard(conn.mu);
  fetch.unrecorded = subtract_ranges(fetch.unrecorded, flushed);
  return 0;
}

// Flushes what `fetch` wrote and has not recorded, then has the record claim it (as
// `record_flushed`, whose locks the caller holds). Answers the errno of the flush or the record's
// write (0 when both succeeded).
int record_unrecorded(detail::Connection& conn, detail::PendingFetch& fetch,
                      const detail::StoredState& current, std::uint64_t size) {
  RangeList written;
  bool unclaimed = false;
  {
    std::lock_guard guard(conn.mu);
    written = fetch.unrecorded;
    unclaimed = !subtract_ranges(clip_ranges(written, size), current.present_within(size)).empty();
  }
  // The content must be on the disk before the record claims it.
  if (unclaimed && ::fdatasync(fetch.fd.get()) != 0) return errno;
  return record_flushed(conn, fetch, current, size, written);
}

// The record of the fetch's file, checked against the request: it must still be the placeholder
// (identity and version) the request was made for.
ovra_core::Result<detail::StoredState> checked_state(int fd, const detail::PendingFetch& fetch) {
  auto record = detail::read_record(fd);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::unexpected(detail::request_not_active());
  if ((*record)->identity != fetch.identity) {
    return std::unexpected(platform_error(EINVAL, "placeholder identity changed"));
  }
  // Bytes of the version the request was made for must never land in a newer placeholder.
  if ((*record)->version != fetch.version) return std::unexpected(detail::request_not_active());
  return std::move((*record)->state);
}

// The recorder's work for one stream: flushes the file without holding its locks (the stream
// writes on meanwhile), then has the record claim what was written before the flush and is still
// unrecorded (content taken out meanwhile is not).
void record_captured(detail::Connection& conn, const std::shared_ptr<detail::PendingFetch>& fetch,
                     const RangeList& captured) {
  if (captured.empty()) return;
  const int fd = fetch->fd.get();
  int failed = ::fdatasync(fd) != 0 ? errno : 0;
  auto st = detail::stat_fd(fd);
  if (failed == 0 && st) {
    std::lock_guard transfer_lock(detail::transfer_lock(*st));
    std::shared_lock file_lock(detail::file_lock(*st));
    auto now = detail::stat_fd(fd);
    auto state = checked_state(fd, *fetch);
    if (!now || !state) return;  // the stream's own end finds out why
    failed =
        record_flushed(conn, *fetch, *state, static_cast<std::uint64_t>(now->st_size), captured);
  }
  if (failed != 0) {
    detail::kLog.warn("cannot keep transferred data", {{"error", std::string(strerror(failed))}});
    fail_after_write_error(conn, fetch->op, fetch, {}, failed);
  }
}

void run_recorder(detail::Connection& conn, std::stop_token stop) {
  for (;;) {
    std::shared_ptr<detail::PendingFetch> fetch;
    RangeList captured;
    {
      std::unique_lock lock(conn.mu);
      if (!conn.record_cv.wait(lock, stop, [&] { return !conn.to_record.empty(); })) return;
      fetch = std::move(conn.to_record.front());
      conn.to_record.pop_front();
      captured = fetch->unrecorded;
    }
    record_captured(conn, fetch, captured);
    std::lock_guard lock(conn.mu);
    fetch->recording = false;
  }
}

// Hands the stream's written bytes to the recorder (conn.mu held). Without a recorder they wait
// for the stream's end.
void record_later(detail::Connection& conn, const std::shared_ptr<detail::PendingFetch>& fetch) {
  if (fetch->recording || conn.closing) return;
  if (!conn.recorder.joinable()) {
    try {
      conn.recorder = std::jthread([&conn](std::stop_token stop) { run_recorder(conn, stop); });
    } catch (const std::system_error&) {
      return;
    }
  }
  fetch->recording = true;
  conn.to_record.push_back(fetch);
  conn.record_cv.notify_one();
}

// Flushes and records what a stream has written so far (before it waits or ends).
ovra_core::Result<void> settle_stream(detail::Connection& conn, const OperationInfo& op,
                                      const std::shared_ptr<detail::PendingFetch>& fetch) {
  const int fd = fetch->fd.get();
  auto st = detail::stat_fd(fd);
  if (!st) return std::unexpected(std::move(st.error()));
  int write_error = 0;
  {
    std::lock_guard transfer_lock(detail::transfer_lock(*st));
    std::shared_lock file_lock(detail::file_lock(*st));
    auto now = detail::stat_fd(fd);
    if (!now) return std::unexpected(std::move(now.error()));
    auto state = checked_state(fd, *fetch);
    if (!state) {
      std::lock_guard guard(conn.mu);
      fetch->unrecorded.clear();  // not the request's placeholder any more: claim nothing
      return std::unexpected(std::move(state.error()));
    }
    write_error = record_unrecorded(conn, *fetch, *state, static_cast<std::uint64_t>(now->st_size));
  }
  if (write_error != 0) {
    fail_after_write_error(conn, op, fetch, {}, write_error);
    return std::unexpected(errno_error(write_error, "flush transferred data"));
  }
  return {};
}

namespace {

// The fetch that `op` names while it is still its transfer's live request; null otherwise.
std::shared_ptr<detail::PendingFetch> active_fetch(detail::Connection& conn,
                                                   const OperationInfo& op) {
  std::lock_guard lock(conn.mu);
  auto it = conn.fetches.find(op.transfer_key);
  if (it == conn.fetches.end() || it->second->failed ||
      it->second->op.request_key != op.request_key) {
    return nullptr;
  }
  return it->second;
}

}  // namespace

ovra_core::Result<void> transfer(const OperationInfo& op, std::int64_t offset,
                                 std::string_view data) {
  auto conn = detail::connection_for(op.connection_key);
  if (!conn) return std::unexpected(detail::not_connected());
  if (offset < 0) return std::unexpected(platform_error(EINVAL, "negative transfer offset"));
  const std::shared_ptr<detail::PendingFetch> fetch = active_fetch(*conn, op);
  if (!fetch) return std::unexpected(detail::request_not_active());
  const ByteRange range{static_cast<std::uint64_t>(offset),
                        static_cast<std::uint64_t>(offset) + data.size()};
  const int fd = fetch->fd.get();
  auto st = detail::stat_fd(fd);
  if (!st) return std::unexpected(std::move(st.error()));
  int write_error = 0;
  bool ended = false;  // the request failed meanwhile
  RangeList written;   // absent bytes this call wrote
  {
    // Transfers only add content, so reads of the file go on while one is written and flushed;
    // changes and dehydrations wait (they take the file lock exclusively). Transfers of one file
    // update its record in turn.
    std::lock_guard transfer_lock(detail::transfer_lock(*st));
    std::shared_lock file_lock(detail::file_lock(*st));
    auto now = detail::stat_fd(fd);
    if (!now) return std::unexpected(std::move(now.error()));
    const auto size = static_cast<std::uint64_t>(now->st_size);
    if (range.end > size) {
      return std::unexpected(platform_error(EINVAL, "transfer beyond the end of the file"));
    }
    auto state = checked_state(fd, *fetch);
    if (!state) return std::unexpected(std::move(state.error()));
    {
      // A full disk fails all of the file's requests, also one whose transfer waited its turn.
      std::lock_guard guard(conn->mu);
      if (fetch->failed) return std::unexpected(detail::request_not_active());
    }
    const detail::StoredState& current = *state;
    // Only absent bytes are written: present ones may hold local edits.
    const RangeList gaps = missing_ranges(detail::present_now(*conn, *now, current, size), range);
    // The writes move the last-write time: the stamp goes until they are recorded, so a crash in
    // between never makes the fetched bytes look like a local change.
    if (!gaps.empty() && current.stamp) {
      if (auto w = detail::write_state(fd, current, size, detail::Stamp::kNone); !w) return w;
    }
    for (const ByteRange& gap : gaps) {
      const auto from = static_cast<std::size_t>(gap.begin - range.begin);
      if (!detail::take_fetch_room(gap.length())) {
        write_error = ENOSPC;
        break;
      }
      write_error = detail::write_at(fd, data.substr(from, static_cast<std::size_t>(gap.length())),
                                     gap.begin);
      if (write_error != 0) {
        detail::give_fetch_room(gap.length());
        break;
      }
    }
    for (const ByteRange& gap : gaps) written = add_range(written, gap);
    if (write_error == 0 && !gaps.empty()) {
      // Fetching content is no change of it: the file keeps its last-write time (the server's,
      // or a local edit's), so neither the stamp nor an upload reading the file sees a change.
      const timespec times[2] = {{0, UTIME_OMIT}, now->st_mtim};
      if (::futimens(fd, times) != 0) {
        detail::kLog.debug("cannot keep the last-write time",
                           {{"error", std::string(strerror(errno))}});
      }
    }
    if (write_error == 0) {
      // Reads may take the bytes from here on: they are in the file, and no change can come
      // before they are recorded or forgotten (the lock is held shared until then).
      bool record_now = false;
      {
        std::lock_guard guard(conn->mu);
        // Failed while this wrote: nothing it wrote may stay (it goes again below).
        ended = fetch->failed;
        if (ended) ++conn->releasing;
        auto open = conn->fetched_while_open.end();
        if (!ended && conn->open_files.contains({now->st_dev, now->st_ino})) {
          open = conn->fetched_while_open.try_emplace({now->st_dev, now->st_ino}).first;
        }
        if (!ended) {
          for (const ByteRange& gap : gaps) {
            fetch->unrecorded = add_range(fetch->unrecorded, gap);
            fetch->wrote = add_range(fetch->wrote, gap);
            if (open != conn->fetched_while_open.end()) {
              open->second = add_range(open->second, gap);
            }
          }
          fetch->delivered = add_range(fetch->delivered, range);
          ++conn->generation;
          record_now = !fetch->streaming;
          if (fetch->streaming && total_length(fetch->unrecorded) >= kRecordEvery) {
            record_later(*conn, fetch);
          }
        }
      }
      conn->cv.notify_all();
      if (record_now) {
        write_error = record_unrecorded(*conn, *fetch, current, size);
      }
    }
  }
  if (ended) {
    detail::release_fetched(fd, written);
    {
      std::lock_guard lock(conn->mu);
      --conn->releasing;
    }
    return std::unexpected(detail::request_not_active());
  }
  if (write_error != 0) {
    fail_after_write_error(*conn, op, fetch, std::move(written), write_error);
    return std::unexpected(errno_error(write_error, "write transferred data"));
  }
  {
    std::lock_guard lock(conn->mu);
    fetch->active = std::chrono::steady_clock::now();
    ++conn->generation;
    if (detail::finished(*fetch)) conn->fetches.erase(op.transfer_key);
  }
  conn->cv.notify_all();
  return {};
}

}  // namespace

namespace detail {

void record_streams_of(Connection& conn, const struct stat& st) {
  std::vector<std::shared_ptr<PendingFetch>> streams;
  {
    std::lock_guard lock(conn.mu);
    for (const auto& [key, f] : conn.fetches) {
      if (!f->failed && same_file(*f, st) && !f->unrecorded.empty()) streams.push_back(f);
    }
  }
  for (const auto& f : streams) {
    if (auto settled = settle_stream(conn, f->op, f); !settled) {
      kLog.debug("cannot record a stream's bytes", {{"error", settled.error().full_message()}});
    }
  }
}

}  // namespace detail

ovra_core::Result<void> transfer_data(const OperationInfo& op, std::int64_t offset,
                                      std::string_view data) {
  if (data.size() > kMaxTransferChunk) {
    return std::unexpected(platform_error(
        EINVAL, "transfer of " + std::to_string(data.size()) + " bytes exceeds 1 MiB"));
  }
  return transfer(op, offset, data);
}

ovra_core::Result<void> transfer_batch(const OperationInfo& op, std::int64_t offset,
                                       std::string_view data) {
  if (data.size() > kMaxTransferBatch) {
    return std::unexpected(platform_error(
        EINVAL, "transfer of " + std::to_string(data.size()) + " bytes exceeds 16 MiB"));
  }
  return transfer(op, offset, data);
}

ovra_core::Result<std::int64_t> stream_extent(const OperationInfo& op, std::int64_t cursor) {
  auto conn = detail::connection_for(op.connection_key);
  if (!conn) return std::unexpected(detail::not_connected());
  const auto at = static_cast<std::uint64_t>(std::max<std::int64_t>(cursor, 0));
  std::int64_t end = 0;
  for (;;) {
    std::shared_ptr<detail::PendingFetch> to_settle;  // caught up with bytes to record first
    {
      std::unique_lock lock(conn->mu);
      auto active = [&]() -> std::shared_ptr<detail::PendingFetch> {
        auto it = conn->fetches.find(op.transfer_key);
        if (it == conn->fetches.end() || it->second->failed ||
            it->second->op.request_key != op.request_key) {
          return nullptr;
        }
        return it->second;
      };
      auto fetch = active();
      if (!fetch) return std::unexpected(detail::request_not_active());
      detail::PendingFetch& f = *fetch;
      f.active = std::chrono::steady_clock::now();
      if (!f.streaming) {
        f.streaming = true;
        f.last_read = f.active;
        f.extent_end = std::max(f.required.end, std::min(f.limit, f.required.end + f.lead));
      }
      if (at < f.extent_end) return static_cast<std::int64_t>(f.extent_end);
      // Caught up: what was written is recorded before the stream waits or ends.
      if (!f.unrecorded.empty()) {
        to_settle = fetch;
      } else {
        // Wait for the reads to move the extent on while the file is open and being read.
        const auto reading = [&] {
          return f.lead > 0 && f.extent_end < f.limit && !conn->closing &&
                 conn->open_files.contains({f.dev, f.ino}) &&
                 std::chrono::steady_clock::now() - f.last_read < detail::kParkFor;
        };
        while (at >= f.extent_end && reading()) {
          f.parked = true;
          conn->cv.wait_until(lock, f.last_read + detail::kParkFor);
          f.parked = false;
          if (active() != fetch) return std::unexpected(detail::request_not_active());
        }
        f.active = std::chrono::steady_clock::now();
        if (at < f.extent_end) return static_cast<std::int64_t>(f.extent_end);
        f.stream_done = true;
        end = cursor;
        // The file's next request continues the run from where the stream went.
        auto run = conn->read_runs.find({f.dev, f.ino});
        if (run != conn->read_runs.end() && run->second.end == f.required.end) {
          run->second.bytes += f.extent_end - f.required.end;
          run->second.end = f.extent_end;
        }
        if (detail::finished(f)) conn->fetches.erase(op.transfer_key);
        ++conn->generation;
      }
    }
    if (!to_settle) break;
    if (auto settled = settle_stream(*conn, op, to_settle); !settled) {
      return std::unexpected(std::move(settled.error()));
    }
    {
      std::lock_guard lock(conn->mu);
      ++conn->generation;
      if (detail::finished(*to_settle)) {
        auto it = conn->fetches.find(op.transfer_key);
        if (it != conn->fetches.end() && it->second == to_settle) conn->fetches.erase(it);
      }
    }
    conn->cv.notify_all();
  }
  conn->cv.notify_all();
  return end;
}

namespace {

// Moves the placeholder of `fetch`, which holds nothing, to another version (the file's lock and
// transfer lock held): unrecorded first, so the record never claims bytes of another version.
ovra_core::Result<void> move_empty_placeholder(detail::Connection& conn,
                                               const detail::PendingFetch& fetch,
                                               const struct stat& st, std::string_view version,
                                               std::uint64_t size, timespec mtime) {
  const int fd = fetch.fd.get();
  auto record = detail::read_record(fd);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record || (*record)->identity != fetch.identity || (*record)->version != fetch.version) {
    return std::unexpected(detail::request_not_active());
  }
  const auto old_size = static_cast<std::uint64_t>(st.st_size);
  const detail::StoredState& state = (*record)->state;
  if (!state.in_sync || !detail::present_now(conn, st, state, old_size).empty()) {
    return std::unexpected(platform_error(kErrNotInSync, "placeholder holds content"));
  }
  detail::StoredState next;
  next.in_sync = true;
  detail::Record moved = std::move(**record);
  moved.version = std::string(version);
  moved.state = next;
  if (auto w = detail::write_record(fd, std::move(moved), size, detail::Stamp::kNone); !w) return w;
  detail::forget_unrecorded(st, {{0, old_size}});
  if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    return std::unexpected(errno_error(errno, "resize placeholder"));
  }
  const timespec times[2] = {mtime, mtime};
  if (::futimens(fd, times) != 0) return std::unexpected(errno_error(errno, "set times"));
  return detail::write_state(fd, next, size);
}

}  // namespace

ovra_core::Result<void> follow_version_for_fetch(
    const OperationInfo& op, std::string_view version, std::uint64_t size,
    std::chrono::system_clock::time_point last_write_time) {
  auto conn = detail::connection_for(op.connection_key);
  if (!conn) return std::unexpected(detail::not_connected());
  const std::shared_ptr<detail::PendingFetch> fetch = active_fetch(*conn, op);
  if (!fetch) return std::unexpected(detail::request_not_active());
  auto st = detail::stat_fd(fetch->fd.get());
  if (!st) return std::unexpected(std::move(st.error()));
  const auto since = last_write_time.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const timespec mtime{
      static_cast<time_t>(secs.count()),
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count())};
  const std::string old_version = fetch->version;
  {
    std::lock_guard transfer_lock(detail::transfer_lock(*st));
    std::unique_lock file_lock(detail::file_lock(*st));
    if (auto moved = move_empty_placeholder(*conn, *fetch, *st, version, size, mtime); !moved) {
      return moved;
    }
    std::lock_guard lock(conn->mu);
    for (auto& [key, f] : conn->fetches) {
      if (f->dev != st->st_dev || f->ino != st->st_ino || f->version != old_version) continue;
      f->version = std::string(version);
      f->required.begin = std::min(f->required.begin, size);
      f->required.end = std::min(f->required.end, size);
      f->limit = std::min(f->limit, size);
      f->extent_end = std::min(f->extent_end, size);
    }
    ++conn->generation;
  }
  conn->cv.notify_all();
  return {};
}

ovra_core::Result<void> fail_transfer(const OperationInfo& op) {
  auto conn = detail::connection_for(op.connection_key);
  if (!conn) return std::unexpected(detail::not_connected());
  std::shared_ptr<detail::PendingFetch> fetch;
  {
    std::lock_guard lock(conn->mu);
    auto it = conn->fetches.find(op.transfer_key);
    if (it == conn->fetches.end() || it->second->op.request_key != op.request_key) {
      return std::unexpected(detail::request_not_active());
    }
    fetch = it->second;
  }
  // What the stream wrote so far is good: it is kept, as transfers before a failure always were.
  if (!fetch->failed) (void)settle_stream(*conn, op, fetch);
  {
    std::lock_guard lock(conn->mu);
    fetch->failed = true;
    auto it = conn->fetches.find(op.transfer_key);
    if (it != conn->fetches.end() && it->second == fetch) conn->fetches.erase(it);
    ++conn->generation;
  }
  conn->cv.notify_all();
  return {};
}

ovra_core::Result<void> report_progress(const OperationInfo& op, std::int64_t total,
                                        std::int64_t completed) {
  auto conn = detail::connection_for(op.connection_key);
  if (!conn) return std::unexpected(detail::not_connected());
  std::lock_guard lock(conn->mu);
  auto it = conn->fetches.find(op.transfer_key);
  if (it == conn->fetches.end() || it->second->failed) {
    return std::unexpected(detail::request_not_active());
  }
  it->second->active = std::chrono::steady_clock::now();
  it->second->progress_total = total;
  it->second->progress_completed = completed;
  return {};
}

std::optional<std::pair<std::int64_t, std::int64_t>> transfer_progress(const OperationInfo& op) {
  auto conn = detail::connection_for(op.connection_key);
  if (!conn) return std::nullopt;
  std::lock_guard lock(conn->mu);
  auto it = conn->fetches.find(op.transfer_key);
  if (it == conn->fetches.end()) return std::nullopt;
  return std::pair{it->second->progress_total, it->second->progress_completed};
}

ovra_core::Result<void> ack_dehydrate(const OperationInfo& op, std::string_view identity) {
  auto conn = detail::connection_for(op.connection_key);
  if (!conn) return std::unexpected(detail::not_connected());
  {
    std::lock_guard lock(conn->mu);
    auto it = conn->dehydrates.find(op.transfer_key);
    if (it == conn->dehydrates.end()) return std::unexpected(detail::request_not_active());
    if (it->second->identity != identity) {
      return std::unexpected(platform_error(EINVAL, "identity does not match the dehydration"));
    }
    it->second->acked = true;
    ++conn->generation;
  }
  conn->cv.notify_all();
  return {};
}

ovra_core::Result<void> request_dehydrate(const std::filesystem::path& path) {
  auto backing = detail::backing_for(path);
  if (!backing) return std::unexpected(detail::not_connected());
  auto& conn = *backing->conn;
  auto state = get_placeholder_state(path);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) {
    return std::unexpected(
        platform_error(kErrNotPlaceholder, "not a placeholder: " + path.string()));
  }
  if (!(*state)->in_sync) {
    return std::unexpected(
        platform_error(kErrNotInSync, "placeholder not in sync: " + path.string()));
  }
  if (conn.callbacks.notify_dehydrate) {
    auto pending = std::make_shared<detail::PendingDehydrate>();
    pending->op = {conn.key, detail::next_request_key(), 0};
    pending->identity = (*state)->identity;
    {
      std::lock_guard lock(conn.mu);
      if (conn.closing) return std::unexpected(detail::not_connected());
      conn.dehydrates[pending->op.transfer_key] = pending;
    }
    DehydrateNotice notice{pending->op, pending->identity, path};
    try {
      conn.callbacks.notify_dehydrate(notice);
    } catch (const std::exception& e) {
      detail::kLog.warn("dehydrate callback threw", {{"error", std::string_view(e.what())}});
    }
    std::unique_lock lock(conn.mu);
    const bool acked = conn.cv.wait_for(lock, conn.options.dehydrate_timeout,
                                        [&] { return pending->acked || conn.closing; });
    conn.dehydrates.erase(pending->op.transfer_key);
    if (conn.closing) return std::unexpected(detail::not_connected());
    if (!acked) {
      return std::unexpected(platform_error(kErrTimedOut, "dehydration not acknowledged"));
    }
  }
  return dehydrate_placeholder(path);
}

namespace {

// Unmounts at process exit when the program did not disconnect.
struct DisconnectAtExit {
  ~DisconnectAtExit() {
    if (auto conn = detail::active_connection()) (void)disconnect_sync_root(conn->key);
  }
} g_disconnect_at_exit;

}  // namespace

}  // namespace app::platform
