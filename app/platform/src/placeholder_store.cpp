#include "placeholder_store.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <functional>
#include <vector>

#include "ovra_core/log.h"
#include "platform/platform_error.h"

namespace app::platform::detail {
namespace {

constexpr ovra_core::log::Logger kLog("ZeltoConnect::platform");

ovra_core::Result<std::optional<std::string>> get_attr(int fd, const char* name) {
  std::string value(256, '\0');
  while (true) {
    const ssize_t n = ::fgetxattr(fd, name, value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<std::size_t>(n));
      return value;
    }
    if (errno == ENODATA) return std::nullopt;
    if (errno != ERANGE) return std::unexpected(errno_error(errno, std::string("read ") + name));
    const ssize_t need = ::fgetxattr(fd, name, nullptr, 0);
    if (need < 0) return std::unexpected(errno_error(errno, std::string("read ") + name));
    value.resize(static_cast<std::size_t>(need) + 1);
  }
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

constexpr std::string_view kStampField = ";synced=";

}  // namespace

SyncStamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
              static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

std::string format_state(const StoredState& state) {
  std::string out = "v1;in_sync=";
  out += state.in_sync ? '1' : '0';
  out += ";present=";
  out += state.full ? std::string("full") : format_ranges(state.present);
  if (state.in_sync && state.stamp) {
    out += kStampField;
    out += std::to_string(state.stamp->size);
    out += '@';
    out += std::to_string(state.stamp->mtime_ns);
  }
  return out;
}

std::optional<StoredState> parse_state(std::string_view text) {
  constexpr std::string_view kHead = "v1;in_sync=";
  constexpr std::string_view kPresent = ";present=";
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

ovra_core::Result<std::optional<StoredState>> read_state(int fd) {
  auto text = get_attr(fd, kStateAttr);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<StoredState>();
  auto state = parse_state(**text);
  if (!state) {
    kLog.warn("unreadable placeholder state, treating content as absent",
              {{"state", std::string_view(**text)}});
    return std::optional<StoredState>(StoredState{});
  }
  if (state->in_sync && state->stamp) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno_error(errno, "stat"));
    if (stamp_of(st) != *state->stamp) {
      // Written while nothing watched (the program stopped): a local change.
      const std::uint64_t synced_size = state->stamp->size;
      state->in_sync = false;
      state->stamp.reset();
      if (!state->full) {
        state->present =
            present_after_outside_writes(fd, st, std::move(state->present), synced_size);
      }
    }
  }
  return state;
}

namespace {

ovra_core::Result<void> store_state(int fd, StoredState state, std::uint64_t size);

}  // namespace

ovra_core::Result<void> write_state(int fd, StoredState state, std::uint64_t size, Stamp stamp) {
  state.stamp.reset();
  if (state.in_sync && stamp == Stamp::kNow) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno_error(errno, "stat"));
    state.stamp = stamp_of(st);
  }
  return store_state(fd, std::move(state), size);
}

ovra_core::Result<void> write_state(int fd, StoredState state, std::uint64_t size,
                                    SyncStamp stamp) {
  state.stamp.reset();
  if (state.in_sync) state.stamp = stamp;
  return store_state(fd, std::move(state), size);
}

namespace {

ovra_core::Result<void> store_state(int fd, StoredState state, std::uint64_t size) {
  if (!state.full) {
    state.present = clip_ranges(normalize_ranges(std::move(state.present)), size);
    if (covers(state.present, {0, size})) {
      state.full = true;
      state.present.clear();
    } else if (state.present.size() > kMaxRecordedRanges) {
      // Forgetting a range only costs a refetch; claiming one that is absent would serve zeros.
      std::stable_sort(
          state.present.begin(), state.present.end(),
          [](const ByteRange& a, const ByteRange& b) { return a.length() > b.length(); });
      state.present.resize(kMaxRecordedRanges);
      state.present = normalize_ranges(std::move(state.present));
    }
  }
  const std::string text = format_state(state);
  if (::fsetxattr(fd, kStateAttr, text.data(), text.size(), 0) != 0) {
    return std::unexpected(errno_error(errno, "write placeholder state"));
  }
  return {};
}

}  // namespace

ovra_core::Result<std::string> read_identity(int fd) {
  auto value = get_attr(fd, kIdentityAttr);
  if (!value) return std::unexpected(std::move(value.error()));
  return value->value_or(std::string());
}

ovra_core::Result<void> write_identity(int fd, std::string_view identity) {
  if (::fsetxattr(fd, kIdentityAttr, identity.data(), identity.size(), 0) != 0) {
    return std::unexpected(errno_error(errno, "write placeholder identity"));
  }
  return {};
}

ovra_core::Result<std::string> read_version(int fd) {
  auto value = get_attr(fd, kVersionAttr);
  if (!value) return std::unexpected(std::move(value.error()));
  return value->value_or(std::string());
}

ovra_core::Result<void> write_version(int fd, std::string_view version) {
  if (version.empty()) {
    if (::fremovexattr(fd, kVersionAttr) != 0 && errno != ENODATA) {
      return std::unexpected(errno_error(errno, "write placeholder version"));
    }
    return {};
  }
  if (::fsetxattr(fd, kVersionAttr, version.data(), version.size(), 0) != 0) {
    return std::unexpected(errno_error(errno, "write placeholder version"));
  }
  return {};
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

}  // namespace app::platform::detail
