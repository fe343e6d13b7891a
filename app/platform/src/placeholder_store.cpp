#include "placeholder_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "ovra_core/log.h"
#include "platform/platform_error.h"

namespace app::platform::detail {
namespace {

constexpr ovra_core::log::Logger kLog("ZeltoConnect::platform");

std::string self_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::int64_t realtime_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// How far past the moment it is taken the change-time bound of a mark reaches: its own write
// must land within it. A change within this much of the mark is not told from the mark's write.
constexpr std::int64_t kBoundMarginNs = 20'000'000;

// ---- Lent permission ----

// Files whose bits this process has raised for a moment, with the bits to put back and the change
// times around the raise.
struct Lent {
  int count = 0;
  std::uint32_t restore = 0;
  std::int64_t before_ns = 0;  // the change time the file had before
  std::int64_t raised_ns = 0;  // the one the raise left
};
// Also held by every write of a record, so that the end of a loan, which moves a mark's
// change-time bound on, never writes back a record another thread replaced meanwhile.
std::mutex g_lent_mu;
std::map<std::pair<dev_t, ino_t>, Lent> g_lent;

std::function<void()> g_while_lent_hook;  // under g_lent_mu

std::uint32_t perm_bits(const struct stat& st) { return st.st_mode & 07777; }

std::int64_t change_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 +
         static_cast<std::int64_t>(st.st_ctim.tv_nsec);
}

// The change time of the file of `key` at `ns` with the raise of a loan under way taken out
// (g_lent_mu held): the time before it when nothing else moved it since, else `ns`. The times
// ended loans left are covered by the bound of the mark they found (see ~Loan).
std::int64_t unlent_change_ns(std::pair<dev_t, ino_t> key, std::int64_t ns) {
  if (auto lent = g_lent.find(key); lent != g_lent.end()) {
    return ns == lent->second.raised_ns ? lent->second.before_ns : ns;
  }
  return ns;
}

// The record of `path` (any handle's /proc path) when it holds an in-sync mark with a
// change-time bound.
std::optional<Record> stored_mark(const std::string& path) {
  std::string bytes(256, '\0');
  ssize_t n = ::getxattr(path.c_str(), kRecordAttr, bytes.data(), bytes.size());
  if (n < 0 && errno == ERANGE) {
    const ssize_t need = ::getxattr(path.c_str(), kRecordAttr, nullptr, 0);
    if (need < 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(need) + 1);
    n = ::getxattr(path.c_str(), kRecordAttr, bytes.data(), bytes.size());
  }
  if (n < 0) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(n));
  auto record = decode_record(bytes);
  if (!record || !record->state.in_sync || !record->state.stamp ||
      record->state.stamp->ctime_ns == 0) {
    return std::nullopt;
  }
  return record;
}

// The bits of the file `fd` (whose status is `st`) as this layer left them: those a loan put
// aside, during one. Looked at again under the loans' lock, since `st` may show a loan's bits.
std::uint32_t real_perm(int fd, const struct stat& st) {
  std::lock_guard lock(g_lent_mu);
  auto it = g_lent.find({st.st_dev, st.st_ino});
  if (it != g_lent.end()) return it->second.restore;
  struct stat now {};
  return ::fstat(fd, &now) == 0 ? perm_bits(now) : perm_bits(st);
}

// Sets the bits; during a loan they are what the loan puts back. Bits that let the owner read and
// write are set at once, so the loan has nothing to put back (a change of the bits at its end
// would move the change time past a mark taken meanwhile). Changes of the bits are made under
// the loans' lock, so a loan never takes another one's bits for the file's.
int set_perm(int fd, const struct stat& st, std::uint32_t perm) {
  std::lock_guard lock(g_lent_mu);
  auto it = g_lent.find({st.st_dev, st.st_ino});
  if (it != g_lent.end()) {
    it->second.restore = perm;
    if ((perm & 0600) != 0600) return 0;
  } else if (struct stat now{}; ::fstat(fd, &now) == 0 && perm_bits(now) == perm) {
    return 0;
  }
  return ::fchmodat(AT_FDCWD, self_path(fd).c_str(), static_cast<mode_t>(perm), 0) == 0 ? 0 : errno;
}

// Lends the owner read and write permission for a call, and puts the file's own bits back after
// it. The bits are looked at under the loans' lock: bits another loan lent are never taken for
// the file's own. Bits that already let the owner in are left as they are. Putting the bits back
// moves the change time; while an in-sync mark still holds, its bound is moved on past that
// first, in the record, so that no run of the program takes the loan for a local change.
class Loan {
 public:
  explicit Loan(int fd) : fd_(fd) {
    std::lock_guard lock(g_lent_mu);
    if (::fstat(fd, &st_) != 0) {
      fd_ = -1;
      return;
    }
    Lent& lent = g_lent[{st_.st_dev, st_.st_ino}];
    if (lent.count++ == 0) {
      lent.restore = perm_bits(st_);
      lent.before_ns = lent.raised_ns = change_ns(st_);
      if ((lent.restore & 0600) != 0600) {
        (void)::fchmodat(AT_FDCWD, self_path(fd).c_str(), static_cast<mode_t>(lent.restore | 0600),
                         0);
        if (struct stat raised{}; ::fstat(fd, &raised) == 0) lent.raised_ns = change_ns(raised);
      }
    }
  }
  ~Loan() { end(); }
  Loan(const Loan&) = delete;
  Loan& operator=(const Loan&) = delete;

 private:
  void end() {
    if (fd_ < 0) return;
    std::lock_guard lock(g_lent_mu);
    const std::pair<dev_t, ino_t> key{st_.st_dev, st_.st_ino};
    auto it = g_lent.find(key);
    if (it == g_lent.end() || --it->second.count > 0) return;
    const Lent lent = it->second;
    g_lent.erase(it);
    const std::string self = self_path(fd_);
    struct stat now {};
    const bool seen = ::fstat(fd_, &now) == 0;
    if (seen && perm_bits(now) == lent.restore) return;
    const auto put_back = [&] {
      (void)::fchmodat(AT_FDCWD, self.c_str(), static_cast<mode_t>(lent.restore), 0);
    };
    if (!seen) return put_back();
    // Nothing but the raise since the loan began: the file is as it was before it. Else what
    // changed it meanwhile is judged by its own time (a mark this layer wrote meanwhile covers
    // it). A mark that holds so, with the size and last-write time it recorded, is carried on.
    const std::int64_t at_end = change_ns(now);
    const std::int64_t unlent = at_end == lent.raised_ns ? lent.before_ns : at_end;
    auto mark = stored_mark(self);
    if (!mark) return put_back();
    Record& r = *mark;
    const SyncStamp held = stamp_of(now);
    if (unlent > r.state.stamp->ctime_ns || held.size != r.state.stamp->size ||
        held.mtime_ns != r.state.stamp->mtime_ns) {
      return put_back();
    }
    // Each try's raise and put-back are this loan's own; a try that lands late is made again
    // with a new bound, as a mark's own write is.
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (attempt > 0) {
        (void)::fchmodat(AT_FDCWD, self.c_str(), static_cast<mode_t>(lent.restore | 0600), 0);
      }
      if (attempt > 0 || realtime_ns() + kBoundMarginNs / 2 > r.state.stamp->ctime_ns) {
        r.state.stamp->ctime_ns = realtime_ns() + kBoundMarginNs;
        const std::string bytes = encode_record(r);
        if (::setxattr(self.c_str(), kRecordAttr, bytes.data(), bytes.size(), XATTR_REPLACE) != 0) {
          return put_back();
        }
      }
      put_back();
      struct stat put {};
      if (::fstat(fd_, &put) != 0 || change_ns(put) <= r.state.stamp->ctime_ns) return;
    }
    // The clock and the file system disagree: the mark keeps no change time, as older ones.
    (void)::fchmodat(AT_FDCWD, self.c_str(), static_cast<mode_t>(lent.restore | 0600), 0);
    r.state.stamp->ctime_ns = 0;
    const std::string bytes = encode_record(r);
    (void)::setxattr(self.c_str(), kRecordAttr, bytes.data(), bytes.size(), XATTR_REPLACE);
    put_back();
  }

  int fd_;
  struct stat st_ {};
};

// ---- Attributes ----

// The attribute's value whatever its length, read by `get` (the file's fgetxattr or getxattr with
// a buffer and its size) with permission lent where needed. A value that grew between asking its
// size and reading it is asked for again.
ovra_core::Result<std::optional<std::string>> read_attr(
    int fd, const char* name, const std::function<ssize_t(char*, std::size_t)>& get) {
  std::string value(96, '\0');
  while (true) {
    ssize_t n = -1;
    const int r = with_access(fd, [&] {
      n = get(value.data(), value.size());
      return n >= 0 ? 0 : -errno;
    });
    if (r == 0) {
      value.resize(static_cast<std::size_t>(n));
      return value;
    }
    if (r == -ENODATA) return std::nullopt;
    if (r != -ERANGE) return std::unexpected(errno_error(-r, std::string("read ") + name));
    ssize_t need = -1;
    const int q = with_access(fd, [&] {
      need = get(nullptr, 0);
      return need >= 0 ? 0 : -errno;
    });
    if (q != 0) return std::unexpected(errno_error(-q, std::string("read ") + name));
    value.resize(static_cast<std::size_t>(need) + 1);
  }
}

ovra_core::Result<std::optional<std::string>> get_attr(int fd, const char* name) {
  return read_attr(fd, name,
                   [&](char* buf, std::size_t size) { return ::fgetxattr(fd, name, buf, size); });
}

ovra_core::Result<void> set_attr(int fd, const char* name, std::string_view value,
                                 const char* what) {
  const int r = with_access(fd, [&] {
    // Never between the end of a loan's read of the record and its write (see g_lent_mu).
    std::lock_guard lock(g_lent_mu);
    return ::fsetxattr(fd, name, value.data(), value.size(), 0) == 0 ? 0 : -errno;
  });
  if (r != 0) return std::unexpected(errno_error(-r, what));
  return {};
}

ovra_core::Result<void> remove_attr(int fd, const char* name) {
  const int r = with_access(
      fd, [&] { return ::fremovexattr(fd, name) == 0 || errno == ENODATA ? 0 : -errno; });
  if (r != 0) return std::unexpected(errno_error(-r, "remove placeholder attribute"));
  return {};
}

// The bytes of [0, size) that hold data on the disk; all of it where the file system cannot tell.
RangeList data_regions(int fd, std::uint64_t size) {
  RangeList out;
  off_t at = 0;
  while (static_cast<std::uint64_t>(at) < size) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // no data past `at`
      return size > 0 ? RangeList{{0, size}} : RangeList{};
    }
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) hole = static_cast<off_t>(size);
    const auto end = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), size);
    if (static_cast<std::uint64_t>(data) < end) {
      out.push_back({static_cast<std::uint64_t>(data), end});
    }
    if (hole <= data) break;
    at = hole;
  }
  return out;
}

// The bytes of `run` (data the record does not claim) that were written while nothing watched.
// A write into a hole makes whole blocks data: the zeros before the write in the run's first block
// and after it in its last block are the hole's, absent content still to be fetched.
ByteRange written_part(int fd, ByteRange run, std::uint64_t block) {
  if (block == 0 || run.empty()) return run;
  std::vector<char> buf(static_cast<std::size_t>(block));
  const auto first_end = std::min(run.end, (run.begin / block + 1) * block);
  const ssize_t n = ::pread(fd, buf.data(), static_cast<std::size_t>(first_end - run.begin),
                            static_cast<off_t>(run.begin));
  if (n < 0) return run;
  std::uint64_t begin = first_end;
  for (ssize_t i = 0; i < n; ++i) {
    if (buf[static_cast<std::size_t>(i)] != 0) {
      begin = run.begin + static_cast<std::uint64_t>(i);
      break;
    }
  }
  if (begin >= run.end) return {run.end, run.end};
  const auto last_begin = std::max(begin, (run.end - 1) / block * block);
  const ssize_t m = ::pread(fd, buf.data(), static_cast<std::size_t>(run.end - last_begin),
                            static_cast<off_t>(last_begin));
  if (m < 0) return {begin, run.end};
  std::uint64_t end = last_begin;
  for (ssize_t i = m; i > 0; --i) {
    if (buf[static_cast<std::size_t>(i - 1)] != 0) {
      end = last_begin + static_cast<std::uint64_t>(i);
      break;
    }
  }
  return {begin, std::max(begin, end)};
}

// What a file marked in sync at `synced_size` holds of its own after writes made outside the
// mount: the recorded ranges, what was written into the unrecorded part, and everything past the
// size it had (a file made longer holds no content of the server's there).
RangeList present_after_outside_writes(int fd, const struct stat& st, RangeList recorded,
                                       std::uint64_t synced_size) {
  const auto size = static_cast<std::uint64_t>(st.st_size);
  RangeList present = clip_ranges(recorded, size);
  const auto block = static_cast<std::uint64_t>(st.st_blksize > 0 ? st.st_blksize : 4096);
  for (const ByteRange& region : data_regions(fd, std::min(size, synced_size))) {
    for (const ByteRange& run : missing_ranges(present, region)) {
      if (const ByteRange part = written_part(fd, run, block); !part.empty()) {
        present = add_range(present, part);
      }
    }
  }
  if (size > synced_size) present = add_range(present, {synced_size, size});
  return present;
}

// ---- Encoding ----

constexpr std::uint8_t kFormat = 2;
enum : std::uint8_t {
  kInSync = 1,
  kFull = 2,
  kStamped = 4,
  kLocked = 8,
  kUlidIdentity = 16,
  kNumericVersion = 32,
  kChangeBound = 64,
};

constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void put_fixed(std::string& out, std::int64_t value, int bytes) {
  const auto v = static_cast<std::uint64_t>(value);
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

struct Reader {
  std::string_view in;
  bool ok = true;

  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (in.empty()) break;
      const auto b = static_cast<std::uint8_t>(in.front());
      in.remove_prefix(1);
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    ok = false;
    return 0;
  }
  std::uint64_t fixed(int bytes) {
    if (in.size() < static_cast<std::size_t>(bytes)) {
      ok = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(in[static_cast<std::size_t>(i)]))
           << (8 * i);
    }
    in.remove_prefix(static_cast<std::size_t>(bytes));
    return v;
  }
  std::string bytes(std::uint64_t n) {
    if (n > in.size()) {
      ok = false;
      return {};
    }
    std::string out(in.substr(0, static_cast<std::size_t>(n)));
    in.remove_prefix(static_cast<std::size_t>(n));
    return out;
  }
};

// A ULID in its canonical text (26 upper-case Crockford digits) as its 16 bytes.
std::optional<std::array<std::uint8_t, 16>> ulid_bytes(std::string_view text) {
  if (text.size() != 26 || text[0] > '7') return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  // 130 bits of text, the top two zero: fill from the last digit.
  unsigned bit = 0;
  for (std::size_t i = 26; i-- > 0;) {
    const auto d = kCrockford.find(text[i]);
    if (d == std::string_view::npos) return std::nullopt;
    for (unsigned b = 0; b < 5; ++b, ++bit) {
      if (bit < 128 && ((d >> b) & 1) != 0)
        out[15 - bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
    }
  }
  return out;
}

std::string ulid_text(std::string_view bytes) {
  std::string out(26, '0');
  unsigned bit = 0;
  for (std::size_t i = 26; i-- > 0;) {
    unsigned d = 0;
    for (unsigned b = 0; b < 5; ++b, ++bit) {
      if (bit < 128 && (static_cast<std::uint8_t>(bytes[15 - bit / 8]) >> (bit % 8) & 1) != 0) {
        d |= 1u << b;
      }
    }
    out[i] = kCrockford[d];
  }
  return out;
}

// A version tag that is a decimal number as written by `std::to_string`.
std::optional<std::uint64_t> numeric_version(std::string_view text) {
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// ---- Stamps ----

void clean(StoredState& state, std::uint64_t size) {
  if (state.full) {
    state.present.clear();
    return;
  }
  state.present = clip_ranges(normalize_ranges(std::move(state.present)), size);
  if (covers(state.present, {0, size})) {
    state.full = true;
    state.present.clear();
  } else {
    state.present = ranges_to_record(std::move(state.present));
  }
}

// The stored record's bytes with the file's status and its change time as judged (see
// unlent_change_ns), all read at one moment: no loan ends between them (a loan's end moves the
// mark's bound on and then the change time), and when the record can be read only with the bits
// lent, both are read during that loan.
struct RecordLook {
  std::optional<std::string> bytes;
  struct stat st {};
  std::int64_t changed_ns = 0;
};
ovra_core::Result<RecordLook> look_at_record(int fd) {
  RecordLook out;
  std::string value(256, '\0');
  const bool root = ::geteuid() == 0;  // never lent anything
  const int r = with_access(fd, [&] {
    std::unique_lock<std::mutex> lock(g_lent_mu, std::defer_lock);
    if (!root) lock.lock();
    ssize_t n = ::fgetxattr(fd, kRecordAttr, value.data(), value.size());
    if (n < 0 && errno == ERANGE) {
      const ssize_t need = ::fgetxattr(fd, kRecordAttr, nullptr, 0);
      if (need < 0) return -errno;
      value.resize(static_cast<std::size_t>(need) + 1);
      n = ::fgetxattr(fd, kRecordAttr, value.data(), value.size());
    }
    if (n < 0 && errno != ENODATA) return -errno;
    if (n >= 0) {
      value.resize(static_cast<std::size_t>(n));
      out.bytes = std::move(value);
    }
    if (::fstat(fd, &out.st) != 0) return -errno;
    out.changed_ns = unlent_change_ns({out.st.st_dev, out.st.st_ino}, change_ns(out.st));
    return 0;
  });
  if (r != 0) return std::unexpected(errno_error(-r, std::string("read ") + kRecordAttr));
  return out;
}

ovra_core::Result<std::optional<std::string>> stored_bytes(int fd) {
  return get_attr(fd, kRecordAttr);
}

// The record of the stored `bytes` (and the attributes of an older version), not judged.
// nullopt: not a placeholder.
ovra_core::Result<std::optional<Record>> record_of(int fd,
                                                   const std::optional<std::string>& bytes) {
  std::optional<Record> current;
  if (bytes) {
    current = decode_record(*bytes);
    if (!current) {
      kLog.warn("unreadable placeholder record, treating content as absent",
                {{"bytes", static_cast<std::uint64_t>(bytes->size())}});
      current = Record{};
    }
  }
  // The text state of an older version wins while it exists: that version wrote it last.
  auto legacy_state = get_attr(fd, kStateAttr);
  if (!legacy_state) return std::unexpected(std::move(legacy_state.error()));
  if (!*legacy_state) return current;
  Record r = current.value_or(Record{});
  r.legacy = true;
  auto identity = get_attr(fd, kIdentityAttr);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto version = get_attr(fd, kVersionAttr);
  if (!version) return std::unexpected(std::move(version.error()));
  if (*identity) r.identity = std::move(**identity);
  if (*version || !current) r.version = version->value_or(std::string());
  StoredState state;
  if (auto parsed = parse_state(**legacy_state)) {
    state = std::move(*parsed);
  } else {
    kLog.warn("unreadable placeholder state, treating content as absent",
              {{"state", std::string_view(**legacy_state)}});
  }
  // A lock laid while the older state stood keeps its bits.
  state.locked = r.state.locked;
  state.mode = r.state.mode;
  r.state = std::move(state);
  return std::optional<Record>(std::move(r));
}

// The record as stored, not judged. nullopt: not a placeholder.
ovra_core::Result<std::optional<Record>> raw_record(int fd) {
  auto bytes = stored_bytes(fd);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return record_of(fd, *bytes);
}

// Stores the record; the permission bits on the disk follow the content. `hidden`: the file has
// no name yet, so no interim step is needed.
ovra_core::Result<void> store(int fd, Record r, std::uint64_t size, Stamp stamp,
                              std::optional<SyncStamp> judged, bool hidden = false) {
  StoredState& s = r.state;
  clean(s, size);
  auto st = stat_fd(fd);
  if (!st) return std::unexpected(std::move(st.error()));
  const std::uint32_t perm = real_perm(fd, *st);
  const bool lock = !s.full;
  std::optional<std::uint32_t> new_perm;
  bool interim = r.legacy;  // the older attributes go only once the record stands
  if (lock) {
    // Bits found on a locked file were set by someone else since: they are the ones to show.
    if (!s.locked || perm != 0) s.mode = perm;
    s.locked = true;
    if (perm != 0) {
      new_perm = 0;
      interim = interim || !hidden;  // the bits to show are kept before they go
    }
  } else if (s.locked) {
    s.locked = false;
    // Bits set by someone else while it was locked stand.
    if (perm == 0) new_perm = s.mode;
  }
  const bool in_sync = s.in_sync;
  // A file without a name is this thread's alone: its bits go last, after the record (an
  // ordinary user could not write the record of a file without permission bits).
  std::optional<std::uint32_t> perm_last;
  if (hidden && !interim) perm_last = std::exchange(new_perm, std::nullopt);
  const auto set_perm_last = [&]() -> ovra_core::Result<void> {
    if (!perm_last) return {};
    if (const int e = set_perm(fd, *st, *std::exchange(perm_last, std::nullopt)); e != 0) {
      return std::unexpected(errno_error(e, "set placeholder permissions"));
    }
    return {};
  };
  if (interim) {
    Record first = r;
    first.state.stamp.reset();
    if (auto w = set_attr(fd, kRecordAttr, encode_record(first), "write placeholder state"); !w) {
      return w;
    }
    if (r.legacy) {
      for (const char* name : {kStateAttr, kIdentityAttr, kVersionAttr}) {
        if (auto w = remove_attr(fd, name); !w) return w;
      }
    }
  }
  if (new_perm) {
    if (const int e = set_perm(fd, *st, *new_perm); e != 0) {
      return std::unexpected(errno_error(e, "set placeholder permissions"));
    }
  }
  s.stamp.reset();
  if (!in_sync || (stamp == Stamp::kNone && !judged)) {
    if (auto w = set_attr(fd, kRecordAttr, encode_record(r), "write placeholder state"); !w) {
      return w;
    }
    return set_perm_last();
  }
  // The stamp is taken last, after everything that moves the change time, and the mark's write
  // must land within its bound.
  // A write that comes late (the thread was put aside on a busy machine) is made again with a
  // new bound, never a wider one: a wider bound would hide a change made that much later.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Nobody else reaches a file without a name: its size and last-write time are still the
    // ones read above (changing the bits or the record moves neither).
    auto now = hidden && attempt == 0 ? ovra_core::Result<struct stat>(*st) : stat_fd(fd);
    if (!now) return std::unexpected(std::move(now.error()));
    SyncStamp taken = judged ? *judged : stamp_of(*now);
    taken.ctime_ns = realtime_ns() + kBoundMarginNs;
    s.stamp = taken;
    if (auto w = set_attr(fd, kRecordAttr, encode_record(r), "write placeholder state"); !w) {
      return w;
    }
    if (auto p = set_perm_last(); !p) return p;
    struct stat after {};
    if (::fstat(fd, &after) != 0) return std::unexpected(errno_error(errno, "stat"));
    if (change_ns(after) <= taken.ctime_ns) return {};
    // Against the bound as stored: the end of a loan that wrote the mark may have moved it on.
    auto look = look_at_record(fd);
    if (!look) return std::unexpected(std::move(look.error()));
    const auto stored = look->bytes ? decode_record(*look->bytes) : std::nullopt;
    const std::int64_t bound = stored && stored->state.stamp && stored->state.in_sync
                                   ? std::max(stored->state.stamp->ctime_ns, taken.ctime_ns)
                                   : taken.ctime_ns;
    if (look->changed_ns <= bound) return {};
  }
  // The clock and the file system disagree: a mark without a change time, as older versions kept.
  s.stamp->ctime_ns = 0;
  return set_attr(fd, kRecordAttr, encode_record(r), "write placeholder state");
}

}  // namespace

// ---- Public helpers of this layer ----

RangeList ranges_to_record(RangeList present, const RangeList& keep) {
  if (present.size() <= kMaxRecordedRanges) return present;
  // Forgetting a range only costs a refetch; claiming one that is absent would serve zeros.
  std::vector<std::pair<bool, ByteRange>> ranked;
  ranked.reserve(present.size());
  for (const ByteRange& r : present) {
    ranked.emplace_back(!intersect_ranges({r}, keep).empty(), r);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first;
    return a.second.length() > b.second.length();
  });
  ranked.resize(kMaxRecordedRanges);
  RangeList out;
  out.reserve(ranked.size());
  for (const auto& [kept, r] : ranked) out.push_back(r);
  return normalize_ranges(std::move(out));
}

int with_access(int fd, const std::function<int()>& op) {
  const int r = op();
  if (r != -EACCES || ::geteuid() == 0) return r;
  Loan loan(fd);
  std::function<void()> hook;
  {
    std::lock_guard lock(g_lent_mu);
    hook = std::exchange(g_while_lent_hook, nullptr);
  }
  if (hook) hook();
  return op();
}

void set_while_lent_hook(std::function<void()> hook) {
  std::lock_guard lock(g_lent_mu);
  g_while_lent_hook = std::move(hook);
}

int open_at(int dirfd, const char* rel, int flags, mode_t mode) {
  const int fd = ::openat(dirfd, rel, flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0 || errno != EACCES || ::geteuid() == 0) return fd;
  ovra_core::UniqueFd path(::openat(dirfd, rel, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!path.valid()) {
    errno = EACCES;
    return -1;
  }
  return reopen(path.get(), flags & ~(O_CREAT | O_EXCL));
}

int reopen(int fd, int flags) {
  const std::string self = self_path(fd);
  int out = -1;
  const int r = with_access(fd, [&] {
    out = ::open(self.c_str(), (flags & ~O_NOFOLLOW) | O_CLOEXEC);
    return out >= 0 ? 0 : -errno;
  });
  if (r != 0) {
    errno = -r;
    return -1;
  }
  return out;
}

SyncStamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
              static_cast<std::int64_t>(st.st_mtim.tv_nsec),
          static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 +
              static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

std::string encode_record(const Record& r) {
  const StoredState& s = r.state;
  std::string out;
  out.reserve(64);
  std::uint8_t flags = 0;
  const auto ulid = ulid_bytes(r.identity);
  const bool ulid_ok =
      ulid && ulid_text(std::string_view(reinterpret_cast<const char*>(ulid->data()),
                                         ulid->size())) == r.identity;
  const auto number = numeric_version(r.version);
  if (s.in_sync) flags |= kInSync;
  if (s.full) flags |= kFull;
  if (s.in_sync && s.stamp) flags |= kStamped;
  if (s.in_sync && s.stamp && s.stamp->ctime_ns != 0) flags |= kChangeBound;
  if (s.locked) flags |= kLocked;
  if (ulid_ok) flags |= kUlidIdentity;
  if (number) flags |= kNumericVersion;
  out += static_cast<char>(kFormat);
  out += static_cast<char>(flags);
  if (ulid_ok) {
    out.append(reinterpret_cast<const char*>(ulid->data()), ulid->size());
  } else {
    put_varint(out, r.identity.size());
    out += r.identity;
  }
  if (number) {
    put_varint(out, *number);
  } else {
    put_varint(out, r.version.size());
    out += r.version;
  }
  if ((flags & kStamped) != 0) {
    put_varint(out, s.stamp->size);
    put_fixed(out, s.stamp->mtime_ns, 8);
    if ((flags & kChangeBound) != 0) put_fixed(out, s.stamp->ctime_ns, 8);
  }
  if (s.locked) put_fixed(out, static_cast<std::int64_t>(s.mode & 07777), 2);
  if (!s.full) {
    put_varint(out, s.present.size());
    std::uint64_t at = 0;
    for (const ByteRange& range : s.present) {
      put_varint(out, range.begin - at);
      put_varint(out, range.length());
      at = range.end;
    }
  }
  return out;
}

std::optional<Record> decode_record(std::string_view bytes) {
  Reader in{bytes};
  if (in.fixed(1) != kFormat || !in.ok) return std::nullopt;
  const auto flags = static_cast<std::uint8_t>(in.fixed(1));
  if (!in.ok || (flags & 0x80) != 0) return std::nullopt;
  Record r;
  StoredState& s = r.state;
  s.in_sync = (flags & kInSync) != 0;
  s.full = (flags & kFull) != 0;
  s.locked = (flags & kLocked) != 0;
  if ((flags & kUlidIdentity) != 0) {
    const std::string raw = in.bytes(16);
    if (!in.ok) return std::nullopt;
    r.identity = ulid_text(raw);
  } else {
    r.identity = in.bytes(in.varint());
  }
  if ((flags & kNumericVersion) != 0) {
    r.version = std::to_string(in.varint());
  } else {
    r.version = in.bytes(in.varint());
  }
  if ((flags & kStamped) != 0) {
    SyncStamp stamp;
    stamp.size = in.varint();
    stamp.mtime_ns = static_cast<std::int64_t>(in.fixed(8));
    if ((flags & kChangeBound) != 0) stamp.ctime_ns = static_cast<std::int64_t>(in.fixed(8));
    if (s.in_sync) s.stamp = stamp;
  }
  if (s.locked) s.mode = static_cast<std::uint32_t>(in.fixed(2)) & 07777;
  if (!s.full) {
    const std::uint64_t n = in.varint();
    if (!in.ok || n > kMaxRecordedRanges) return std::nullopt;
    std::uint64_t at = 0;
    for (std::uint64_t i = 0; i < n && in.ok; ++i) {
      const std::uint64_t begin = at + in.varint();
      const std::uint64_t length = in.varint();
      if (length == 0 || begin < at || begin + length < begin) return std::nullopt;
      s.present.push_back({begin, begin + length});
      at = begin + length;
    }
  }
  if (!in.ok || !in.in.empty()) return std::nullopt;
  return r;
}

std::optional<StoredState> parse_state(std::string_view text) {
  constexpr std::string_view kHead = "v1;in_sync=";
  constexpr std::string_view kPresent = ";present=";
  constexpr std::string_view kStampField = ";synced=";
  if (!text.starts_with(kHead) || text.size() < kHead.size() + 1) return std::nullopt;
  StoredState state;
  const char flag = text[kHead.size()];
  if (flag != '0' && flag != '1') return std::nullopt;
  state.in_sync = flag == '1';
  text.remove_prefix(kHead.size() + 1);
  if (!text.starts_with(kPresent)) return std::nullopt;
  text.remove_prefix(kPresent.size());
  if (const auto at = text.find(kStampField); at != std::string_view::npos) {
    std::string_view stamp = text.substr(at + kStampField.size());
    text = text.substr(0, at);
    const auto sep = stamp.find('@');
    if (sep == std::string_view::npos) return std::nullopt;
    SyncStamp parsed;
    const std::string_view size = stamp.substr(0, sep);
    const std::string_view time = stamp.substr(sep + 1);
    auto [size_end, size_ec] = std::from_chars(size.data(), size.data() + size.size(), parsed.size);
    auto [time_end, time_ec] =
        std::from_chars(time.data(), time.data() + time.size(), parsed.mtime_ns);
    if (size.empty() || time.empty() || size_ec != std::errc() || time_ec != std::errc() ||
        size_end != size.data() + size.size() || time_end != time.data() + time.size()) {
      return std::nullopt;
    }
    if (state.in_sync) state.stamp = parsed;
  }
  if (text == "full") {
    state.full = true;
    return state;
  }
  auto ranges = parse_ranges(text);
  if (!ranges) return std::nullopt;
  state.present = std::move(*ranges);
  return state;
}

ovra_core::Result<std::optional<Record>> read_record(int fd) {
  auto look = look_at_record(fd);
  if (!look) return std::unexpected(std::move(look.error()));
  auto record = record_of(fd, look->bytes);
  if (!record || !*record) return record;
  StoredState& state = (*record)->state;
  if (state.in_sync && state.stamp) {
    // Loans of bits are no changes (see Loan).
    const struct stat& st = look->st;
    const std::int64_t changed_ns = look->changed_ns;
    const SyncStamp now = stamp_of(st);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    bool changed = now.size != state.stamp->size || now.mtime_ns != state.stamp->mtime_ns;
    const bool touched = state.stamp->ctime_ns != 0 && changed_ns > state.stamp->ctime_ns;
    const std::uint64_t synced_size = state.stamp->size;
    std::optional<RangeList> written;
    if (!changed && touched) {
      if (state.full) {
        changed = true;  // the bytes may have been rewritten with the time put back
      } else {
        // Mode and attributes move the change time too; bytes written show as data in a hole.
        written = present_after_outside_writes(fd, st, state.present, synced_size);
        changed = *written != clip_ranges(state.present, size);
      }
    }
    if (changed) {
      // Touched while nothing watched (the program stopped): a local change.
      state.in_sync = false;
      state.stamp.reset();
      if (!state.full) {
        state.present =
            written ? std::move(*written)
                    : present_after_outside_writes(fd, st, std::move(state.present), synced_size);
      }
    }
  } else if (!state.in_sync && !state.full && state.present.size() >= kMaxRecordedRanges) {
    // A record at its limit may have forgotten ranges. Not in sync, what was written into its
    // holes may be a user's bytes: they stay content, never fetched over (other data there is
    // fetched content). Every record is written from a state read so, so the ranges forgotten
    // come back into the record as soon as it has room for them.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno_error(errno, "stat"));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    state.present = present_after_outside_writes(fd, st, std::move(state.present), size);
  }
  return record;
}

ovra_core::Result<std::optional<StoredState>> read_state(int fd) {
  auto record = read_record(fd);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::optional<StoredState>();
  return std::optional<StoredState>(std::move((*record)->state));
}

ovra_core::Result<void> write_state(int fd, StoredState state, std::uint64_t size, Stamp stamp) {
  auto current = raw_record(fd);
  if (!current) return std::unexpected(std::move(current.error()));
  Record r = current->value_or(Record{});
  state.locked = r.state.locked;
  state.mode = r.state.mode;
  r.state = std::move(state);
  return store(fd, std::move(r), size, stamp, std::nullopt);
}

ovra_core::Result<void> write_state(int fd, StoredState state, std::uint64_t size,
                                    SyncStamp stamp) {
  auto current = raw_record(fd);
  if (!current) return std::unexpected(std::move(current.error()));
  Record r = current->value_or(Record{});
  state.locked = r.state.locked;
  state.mode = r.state.mode;
  r.state = std::move(state);
  return store(fd, std::move(r), size, Stamp::kNow, stamp);
}

ovra_core::Result<void> restamp_after_link(int fd) {
  auto current = raw_record(fd);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current) return {};
  Record& r = **current;
  const std::optional<SyncStamp> marked = r.state.stamp;
  if (!r.state.in_sync || !marked || marked->ctime_ns == 0) return {};
  auto st = stat_fd(fd);
  if (!st) return std::unexpected(std::move(st.error()));
  const SyncStamp now = stamp_of(*st);
  if (now.ctime_ns <= marked->ctime_ns) return {};
  // Written since the mark: a change, which the mark must not hide.
  if (now.size != marked->size || now.mtime_ns != marked->mtime_ns) return {};
  return store(fd, std::move(r), now.size, Stamp::kNow, marked);
}

ovra_core::Result<void> write_record(int fd, Record record, std::uint64_t size, Stamp stamp,
                                     std::optional<SyncStamp> judged, bool hidden) {
  // A file just made holds no record of either form: nothing to read.
  if (hidden) return store(fd, std::move(record), size, stamp, judged, hidden);
  auto current = raw_record(fd);
  if (!current) return std::unexpected(std::move(current.error()));
  if (*current) {
    record.legacy = (*current)->legacy;
    record.state.locked = (*current)->state.locked;
    record.state.mode = (*current)->state.mode;
  }
  return store(fd, std::move(record), size, stamp, judged, hidden);
}

ovra_core::Result<void> remove_record(int fd) {
  auto record = raw_record(fd);
  if (!record) return std::unexpected(std::move(record.error()));
  if (*record && (*record)->state.locked) {
    auto st = stat_fd(fd);
    if (!st) return std::unexpected(std::move(st.error()));
    if (real_perm(fd, *st) == 0) {
      if (const int e = set_perm(fd, *st, (*record)->state.mode); e != 0) {
        return std::unexpected(errno_error(e, "set permissions"));
      }
    }
  }
  for (const char* name : {kVersionAttr, kIdentityAttr, kStateAttr, kRecordAttr}) {
    if (auto r = remove_attr(fd, name); !r) return r;
  }
  return {};
}

ovra_core::Result<std::string> read_identity(int fd) {
  auto record = raw_record(fd);
  if (!record) return std::unexpected(std::move(record.error()));
  return *record ? (*record)->identity : std::string();
}

ovra_core::Result<std::string> read_version(int fd) {
  auto record = raw_record(fd);
  if (!record) return std::unexpected(std::move(record.error()));
  return *record ? (*record)->version : std::string();
}

ovra_core::Result<void> write_version(int fd, std::string_view version) {
  auto current = read_record(fd);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current) return std::unexpected(platform_error(kErrNotPlaceholder, "not a placeholder"));
  Record r = std::move(**current);
  r.version = std::string(version);
  auto st = stat_fd(fd);
  if (!st) return std::unexpected(std::move(st.error()));
  return store(fd, std::move(r), static_cast<std::uint64_t>(st->st_size), Stamp::kNow,
               std::nullopt);
}

ovra_core::Result<struct stat> stat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_error(errno, "stat"));
  return st;
}

std::shared_mutex& file_lock(const struct stat& st) {
  static std::array<std::shared_mutex, 64> locks;
  const std::size_t h = std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(st.st_ino)) ^
                        (std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(st.st_dev)) << 1);
  return locks[h % locks.size()];
}

PlaceholderState to_public(const StoredState& state, std::string identity, std::uint64_t size) {
  PlaceholderState out;
  out.identity = std::move(identity);
  out.in_sync = state.in_sync;
  out.size = size;
  out.present = state.present_within(size);
  return out;
}

int stat_as_left(int dirfd, const char* rel, struct stat* st, int flags) {
  // Root is never lent anything (see with_access).
  if (::geteuid() == 0) return ::fstatat(dirfd, rel, st, flags);
  // Under the loans' lock, which every change of the bits by a loan holds: a loan that ends
  // between the look and the check would show its bits as the file's.
  std::lock_guard lock(g_lent_mu);
  if (::fstatat(dirfd, rel, st, flags) != 0) return -1;
  if (auto it = g_lent.find({st->st_dev, st->st_ino}); it != g_lent.end()) {
    st->st_mode =
        (st->st_mode & ~static_cast<mode_t>(07777)) | static_cast<mode_t>(it->second.restore);
  }
  return 0;
}

int set_perm_as_left(int fd, std::uint32_t perm) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  if (const int e = set_perm(fd, st, perm & 07777); e != 0) {
    errno = e;
    return -1;
  }
  return 0;
}

std::uint32_t shown_mode(int fd, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return perm_bits(st);
  const std::uint32_t perm = real_perm(fd, st);
  if (perm != 0) return perm;
  // By path: `fd` may be a handle that reaches the file only (O_PATH).
  const std::string self = self_path(fd);
  auto value = read_attr(fd, kRecordAttr, [&](char* buf, std::size_t size) {
    return ::getxattr(self.c_str(), kRecordAttr, buf, size);
  });
  if (!value || !*value) return perm;
  auto record = decode_record(**value);
  if (record && record->state.locked) return record->state.mode;
  // Made whole since the bits were looked at: its bits go on before the record says so, and
  // none would keep a program from a file it may write.
  return real_perm(fd, st);
}

ovra_core::Result<bool> write_shown_mode(int fd, std::uint32_t mode) {
  auto record = read_record(fd);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record || !(*record)->state.locked) return false;
  auto st = stat_fd(fd);
  if (!st) return std::unexpected(std::move(st.error()));
  if (real_perm(fd, *st) != 0) return false;
  Record r = std::move(**record);
  r.state.mode = mode & 07777;
  if (auto w = store(fd, std::move(r), static_cast<std::uint64_t>(st->st_size), Stamp::kNow,
                     std::nullopt);
      !w) {
    return std::unexpected(std::move(w.error()));
  }
  return true;
}

void fix_up_tree(int dir) {
  std::vector<std::string> stack = {"."};
  std::size_t fixed = 0;
  while (!stack.empty()) {
    const std::string rel = std::move(stack.back());
    stack.pop_back();
    ovra_core::UniqueFd d(
        ::openat(dir, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!d.valid()) continue;
    DIR* listing = ::fdopendir(::dup(d.get()));
    if (listing == nullptr) continue;
    while (const dirent* e = ::readdir(listing)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = rel == "." ? name : rel + "/" + name;
      struct stat st {};
      if (::fstatat(dir, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(child);
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      ovra_core::UniqueFd f(open_at(dir, child.c_str(), O_RDONLY));
      if (!f.valid()) continue;
      auto now = stat_fd(f.get());
      if (!now) continue;
      std::unique_lock lock(file_lock(*now));
      auto record = read_record(f.get());
      if (!record || !*record) continue;
      const auto size = static_cast<std::uint64_t>(now->st_size);
      const bool whole = covers((*record)->state.present_within(size), {0, size});
      const bool bits_right = whole ? !(*record)->state.locked : perm_bits(*now) == 0;
      if (!(*record)->legacy && bits_right) continue;
      Record r = std::move(**record);
      if (auto w = store(f.get(), std::move(r), size, Stamp::kNow, std::nullopt); !w) {
        kLog.warn("cannot bring a placeholder up to date",
                  {{"path", child}, {"error", w.error().full_message()}});
        continue;
      }
      ++fixed;
    }
    ::closedir(listing);
  }
  if (fixed > 0) kLog.info("placeholders brought up to date", {{"count", fixed}});
}

namespace {
constexpr const char* kRootAttr = "user.ovra.root";
constexpr std::string_view kRootClean = "2;clean";
constexpr std::string_view kRootInUse = "2;connected";
}  // namespace

bool root_marked_clean(int dir) {
  char buf[32];
  const ssize_t n = ::fgetxattr(dir, kRootAttr, buf, sizeof buf);
  return n >= 0 && std::string_view(buf, static_cast<std::size_t>(n)) == kRootClean;
}

void mark_root(int dir, bool clean) {
  const std::string_view value = clean ? kRootClean : kRootInUse;
  if (::fsetxattr(dir, kRootAttr, value.data(), value.size(), 0) != 0) {
    kLog.debug("cannot mark the sync root", {{"error", std::string(std::strerror(errno))}});
  }
}

}  // namespace app::platform::detail
